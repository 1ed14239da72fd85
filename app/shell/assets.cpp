/*
 * Turns the path of a page request into the bytes to serve, out of tables built into the program.
 * asset_path_for decodes the path, find_asset looks it up by binary search, and decompress unpacks
 * the entry it finds. compress makes the kind of stream that decompress reads, and mime_type_for
 * picks a type from a file extension. No function here keeps state between calls.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace vell::shell {

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
  }};
  // Only the last path segment is searched for a dot: "v1.2/readme" has no extension, while
  // "js/app.min.JS" gives ".JS", lowered to ".js" for the table.
  const std::size_t slash = file_name.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string asset_path_for(std::string_view request_path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    // Decodes in one pass: "%41" becomes 4 * 16 + 1 = 65, "A", and "%2541" becomes "%41", not "A".
    // A cut or invalid escape such as "%4" or "%zz" is kept as it stands.
    if (c == '%' && i + 2 < request_path.size() && hex(request_path[i + 1]) >= 0 &&
        hex(request_path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(request_path[i + 1]) * 16 + hex(request_path[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (out.empty() || out == "/") return "/index.html";
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // The binary search depends on the table's order. It yields the first path not less than the
  // wanted one, which may be a different path, hence the equality test.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that decodes to fewer bytes than recorded is refused too, so a caller gets the whole
  // file or an error.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size)
    return fail("Failed to decompress " + std::string(asset.path));
  return out;
}

Result<std::string> compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    return fail("Failed to compress");
  // The buffer was sized for the worst case; the encoder has set size to the bytes it really
  // wrote.
  out.resize(size);
  return out;
}

}  // namespace vell::shell
