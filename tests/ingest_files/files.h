// Small file helpers for the reader tests: a private temporary folder and byte I/O.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vell::testing {

inline std::filesystem::path ingest_data(std::string_view name) {
  return std::filesystem::path(VELL_TEST_DATA) / "ingest" / name;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Big-endian 32-bit integer, as in MP4 atoms and ID3v2.3 frame sizes.
inline std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// ID3v2 synchsafe integer: 28 bits in four 7-bit bytes.
inline std::string syncsafe(std::uint32_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

// One MP4 atom: size, type, payload.
inline std::string atom(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) +
         std::string(payload);
}

// One ID3v2 frame for the given major version (2, 3 or 4).
inline std::string id3_frame(int version, std::string_view id, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  if (version == 2) {
    return std::string(id) + be32(n).substr(1) + std::string(payload);
  }
  return std::string(id) + (version == 4 ? syncsafe(n) : be32(n)) + std::string(2, '\0') +
         std::string(payload);
}

// An ID3v2 tag followed by a few bytes of MPEG audio.
inline std::string id3_file(int version, const std::string& frames,
                            std::optional<std::uint32_t> declared_size = std::nullopt) {
  const std::uint32_t size = declared_size.value_or(static_cast<std::uint32_t>(frames.size()));
  return "ID3" + std::string{static_cast<char>(version), '\0', '\0'} + syncsafe(size) + frames +
         std::string("\xFF\xFB\x90\x00", 4) + std::string(64, '\0');
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vell-ingest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vell::testing
