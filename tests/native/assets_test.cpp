/*
 * Checks the embedded asset tables against the files they were built from: each listed path must
 * decode to its source file's bytes, and identical contents must share one stored blob. Separate
 * tests cover lookups of paths outside the table, damaged blobs and content types. fixture_assets
 * is declared here for the tests' use. The page table is checked only when NIMBREL_PAGE_ROOT is
 * defined at build time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets.hpp"

namespace nimbrel {
const AssetTable& fixture_assets();
}

namespace {

using nimbrel::AssetError;
using nimbrel::AssetTable;

// Reads the whole file in binary mode so the bytes come back unchanged; a file that fails to open
// is recorded as a test failure and yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every entry decodes to the bytes of its source file, and entries share a stored copy exactly
// when their sources are identical.
void expect_table_matches_files(const AssetTable& table, const std::string& root,
                                const std::vector<std::string>& paths) {
  // Entry paths are compared with a sorted copy of the wanted list, so the table must list its
  // entries in sorted order, with no extra or missing paths.
  std::vector<std::string_view> listed;
  for (const auto& entry : table.entries) listed.push_back(entry.path);
  std::vector<std::string_view> wanted(paths.begin(), paths.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listed, wanted);

  // Maps each distinct source content to the first blob index seen for it; a later path with the
  // same content must point at that same blob.
  std::map<std::string, std::size_t> blob_of_content;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string source = read_file(root + path);
    auto asset = nimbrel::load_asset(table, path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->body, source);
    const std::size_t blob = nimbrel::find_asset(table, path)->blob;
    // try_emplace keeps the first blob recorded for a content, so known->second is the earlier
    // index when the content repeats, and the current one otherwise.
    auto [known, inserted] = blob_of_content.try_emplace(source, blob);
    EXPECT_EQ(known->second, blob) << "identical contents must share one stored copy";
  }
  // Equal counts mean that no content is stored twice and that no blob goes unused by these paths.
  EXPECT_EQ(table.blobs.size(), blob_of_content.size()) << "every distinct content is stored once";
}

// Listed unsorted; expect_table_matches_files sorts a copy before comparing it with the table.
const std::vector<std::string> fixture_paths{
    "/index.html",       "/assets/style.css",      "/assets/fonts/face.woff2", "/fonts/face.woff2",
    "/fonts/.gitkeep",   "/assets/fonts/.gitkeep", "/assets/images/.gitkeep",  "/bin/all-bytes.bin"};

TEST(AssetTable, FixtureEntriesDecodeToTheirFilesAndShareIdenticalContents) {
  expect_table_matches_files(nimbrel::fixture_assets(), NIMBREL_SOURCE_DIR "/tests/native/fixtures/assets",
                             fixture_paths);
  // Two font copies share one blob, three placeholders another: 8 paths, 5 stored contents.
  EXPECT_EQ(nimbrel::fixture_assets().blobs.size(), 5u);
}

// Lookup is byte-exact on the stored path: no query is stripped, no trailing or doubled slash is
// collapsed, there is no case folding and no resolving of "..", and a directory prefix is not an
// entry.
TEST(AssetTable, PathsOutsideTheTableAreNotFound) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/index.html?x=1",
                           "/assets/../index.html", "//index.html", "/assets/fonts", "/missing.js"}) {
    SCOPED_TRACE(path);
    auto asset = nimbrel::load_asset(nimbrel::fixture_assets(), path);
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(asset.error(), AssetError::not_found);
  }
}

// Each case wraps one blob in a one-entry table so that load_asset decodes it directly; the good
// index blob supplies real stream bytes for the truncated and wrong-size cases.
TEST(AssetTable, DamagedStoredDataIsReportedNotServed) {
  const auto& good = nimbrel::fixture_assets();
  const auto& index = good.blobs[nimbrel::find_asset(good, "/index.html")->blob];
  const unsigned char garbage[] = {0xff, 0xfe, 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    nimbrel::AssetBlob blob;
  };
  // A recorded decoded size off by one in either direction must also come out as corrupt, not as a
  // shortened or padded body.
  const Case cases[] = {
      {"not a Brotli stream", {garbage, sizeof garbage, 10}},
      {"truncated stream", {index.data, index.size / 2, index.decoded_size}},
      {"size recorded too small", {index.data, index.size, index.decoded_size - 1}},
      {"size recorded too large", {index.data, index.size, index.decoded_size + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nimbrel::AssetEntry entries[] = {{"/index.html", 0}};
    // Entry 0 refers to blob index 0, the single blob of this case.
    const AssetTable table{entries, {&c.blob, 1}};
    auto asset = nimbrel::load_asset(table, "/index.html");
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(asset.error(), AssetError::corrupt);
  }
}

// The type follows the last extension of the file name: text types carry charset=utf-8, while an
// unknown extension, a name that is only a leading-dot word, and a dot in a directory name all
// fall back to application/octet-stream.
TEST(AssetTable, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/css/style.css", "text/css; charset=utf-8"},
      {"/assets/js/app.min.js", "text/javascript; charset=utf-8"},
      {"/assets/settings.json", "application/json"},
      {"/assets/images/icons/site.webmanifest", "application/manifest+json"},
      {"/assets/images/app-icon.svg", "image/svg+xml"},
      {"/assets/images/icons/favicon.ico", "image/x-icon"},
      {"/assets/images/icons/favicon-96x96.png", "image/png"},
      {"/fonts/raleway-v37-latin-regular.woff2", "font/woff2"},
      {"/fonts/.gitkeep", "application/octet-stream"},
      {"/assets.js/README", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(nimbrel::asset_content_type(path), type) << path;
}

#ifdef NIMBREL_PAGE_ROOT
// Checks that the page table lists exactly these 24 files, and that each duplicated font and the
// three .gitkeep files share a blob.
TEST(AssetTable, PageTableHoldsTheWebRootExactly) {
  const std::vector<std::string> paths{
      "/index.html",
      "/assets/css/style.css",
      "/assets/js/app.min.js",
      "/assets/js/main.js",
      "/bundle.min.js",
      "/assets/js/dns-worker.js",
      "/assets/settings.json",
      "/assets/fonts/pt-sans-narrow-v19-latin-regular.woff2",
      "/fonts/pt-sans-narrow-v19-latin-regular.woff2",
      "/assets/fonts/pt-sans-narrow-v19-latin-700.woff2",
      "/fonts/pt-sans-narrow-v19-latin-700.woff2",
      "/assets/fonts/raleway-v37-latin-regular.woff2",
      "/fonts/raleway-v37-latin-regular.woff2",
      "/assets/images/app-icon.svg",
      "/assets/images/icons/favicon.svg",
      "/assets/images/icons/favicon.ico",
      "/assets/images/icons/favicon-96x96.png",
      "/assets/images/icons/apple-touch-icon.png",
      "/assets/images/icons/web-app-manifest-192x192.png",
      "/assets/images/icons/web-app-manifest-512x512.png",
      "/assets/images/icons/site.webmanifest",
      "/assets/images/.gitkeep",
      "/assets/fonts/.gitkeep",
      "/fonts/.gitkeep",
  };
  // Guards the list itself, so that an added or dropped path shows up here first.
  ASSERT_EQ(paths.size(), 24u);
  expect_table_matches_files(nimbrel::page_assets(), NIMBREL_PAGE_ROOT, paths);
  const auto& table = nimbrel::page_assets();
  // Dereferences find_asset's result directly, relying on the earlier table comparison having
  // found every path.
  auto blob = [&](const char* path) { return nimbrel::find_asset(table, path)->blob; };
  for (const char* font : {"pt-sans-narrow-v19-latin-regular.woff2", "pt-sans-narrow-v19-latin-700.woff2",
                           "raleway-v37-latin-regular.woff2"})
    EXPECT_EQ(blob((std::string("/fonts/") + font).c_str()), blob((std::string("/assets/fonts/") + font).c_str()))
        << font;
  EXPECT_EQ(blob("/fonts/.gitkeep"), blob("/assets/fonts/.gitkeep"));
  EXPECT_EQ(blob("/fonts/.gitkeep"), blob("/assets/images/.gitkeep"));
}
#endif

}  // namespace
