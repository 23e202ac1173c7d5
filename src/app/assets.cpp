/*
 * Looks request paths up in a table of Brotli-compressed blobs, decodes only the matching blob
 * into a string body, and picks a content type from the path's extension. find_asset relies on the
 * entries being sorted by path. load_asset rejects an entry whose blob index is past the end of
 * the blob list. decode then accepts a blob only if it inflates to exactly its recorded size.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace nimbrel {
namespace {

// Matched exactly and case-sensitively against the extension including its dot, so "/logo.PNG"
// falls through to the octet-stream default.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
}};

std::expected<std::string, AssetError> decode(const AssetBlob& blob) {
  // The buffer is sized to the recorded length up front. size goes in as its capacity and comes
  // back as the count actually written.
  std::string body(blob.decoded_size, '\0');
  std::size_t size = body.size();
  // An empty output buffer still needs a valid pointer for the decoder.
  auto* out = reinterpret_cast<uint8_t*>(body.empty() ? nullptr : body.data());
  uint8_t empty = 0;
  // Any result but success is corrupt, and so is a short result: a blob recorded as 100 bytes that
  // inflates to 90 fails here.
  if (BrotliDecoderDecompress(blob.size, blob.data, &size, out ? out : &empty) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != blob.decoded_size)
    return std::unexpected(AssetError::corrupt);
  return body;
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  // Binary search with a heterogeneous comparator. It lands on the first entry not less than the
  // path, so the equality test below is what turns "near" into "absent".
  auto found = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  if (found == table.entries.end() || found->path != path) return nullptr;
  return &*found;
}

std::expected<Asset, AssetError> load_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = find_asset(table, path);
  if (!entry || entry->blob >= table.blobs.size()) return std::unexpected(AssetError::not_found);
  auto body = decode(table.blobs[entry->blob]);
  if (!body) return std::unexpected(body.error());
  return Asset{asset_content_type(path), std::move(*body)};
}

std::string_view asset_content_type(std::string_view path) {
  // The extension comes from the last segment only: "/v1.2/app" yields name "app", no dot, and so
  // octet-stream.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name that only starts with a dot (".gitkeep") has no extension.
  if (dot != std::string_view::npos && dot > 0) {
    const auto extension = name.substr(dot);
    for (const auto& [known, type] : content_types)
      if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace nimbrel
