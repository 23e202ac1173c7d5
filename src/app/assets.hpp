#pragma once
// The compiled-in page assets: each distinct content stored once, Brotli-compressed, and
// decoded per request. The tables themselves are generated at build time by nimbrel_pack_assets.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

struct AssetBlob {
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t decoded_size;
};

struct AssetEntry {
  std::string_view path;  // absolute request path, e.g. "/index.html"
  std::size_t blob;       // index into AssetTable::blobs
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by path
  std::span<const AssetBlob> blobs;
};

struct Asset {
  std::string_view content_type;
  std::string body;
};

enum class AssetError { not_found, corrupt };

// The entry for an exact request path, or nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// Looks the path up and decodes only that entry.
std::expected<Asset, AssetError> load_asset(const AssetTable& table, std::string_view path);

// The content type the web view is told, chosen by the path's extension.
std::string_view asset_content_type(std::string_view path);

// The page's web root, compiled into the window build.
const AssetTable& page_assets();

}  // namespace nimbrel
