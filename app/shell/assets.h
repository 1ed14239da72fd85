// The page's files, stored brotli-compressed inside the executable by a
// generator at build time and looked up by their URL path.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vell::shell {

struct EmbeddedAsset {
  std::string_view path;  // URL path, "/index.html"
  std::string_view mime_type;
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;     // sorted by path
  std::span<const std::string_view> hashes;  // of the inline scripts of its HTML files
};

// The MIME type served for a file name, by its extension.
std::string_view mime_type_for(std::string_view file_name);

// The stored path for the path of a request: "/" names "/index.html";
// percent escapes are decoded. Nothing is normalised: ".." finds nothing.
std::string asset_path_for(std::string_view request_path);

// Exact lookup; nullptr for a path the table does not hold.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The original bytes of one asset.
Result<std::string> decompress(const EmbeddedAsset& asset);

// Brotli at its strongest setting, for the generator.
Result<std::string> compress(std::string_view bytes);

// Generated at build time: the page's files, and the shell's own (the page
// API script and the application icon).
AssetTable page_assets();
AssetTable shell_resources();

}  // namespace vell::shell
