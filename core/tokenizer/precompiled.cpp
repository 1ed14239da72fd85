/*
 * Decodes a serialized double-array trie plus its replacement strings, then rewrites text by
 * looking up graphemes and characters in it. Base64 input is turned into bytes first, and both
 * entry points meet in from_bytes, which checks sizes and UTF-8 before a map exists. normalize
 * drives the lookups and copies through what has no key.
 */
#include "core/tokenizer/precompiled.h"

#include "core/text.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character adds 6 bits to acc, and a byte leaves once 8 are pending. "QUI=" gives 16, 20, 8:
// after two characters 12 bits yield 0x41, after the third 10 bits yield 0x42, and the last 2 bits
// are dropped. Old bits shifted out of acc were already written.
Result<std::string> decode_base64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    const int v = base64_value(static_cast<unsigned char>(in[i]));
    if (v < 0) return fail("Precompiled: \"precompiled_charsmap\" is not valid base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  std::size_t pad = 0;
  for (; i < in.size(); ++i, ++pad) {
    if (in[i] != '=') return fail("Precompiled: \"precompiled_charsmap\" is not valid base64");
  }
  // The total length must be a multiple of 4, so unpadded input is rejected as well as more than
  // two '='.
  if (pad > 2 || (in.size() % 4) != 0) {
    return fail("Precompiled: \"precompiled_charsmap\" is not valid base64");
  }
  return out;
}

// Reads little-endian whatever the host's byte order; the caller must make sure that at + 3 is
// inside b.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// darts-clone unit fields
bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) == 1; }
std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
// Bit 31 stays in the label, so a unit with that bit set can never equal a text byte.
std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
// Bit 9 selects a further shift of 8: 0x400 gives 1, while 0x600 gives 1 << 8 = 256.
std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view b64) {
  if (b64.empty()) return PrecompiledCharsmap();
  auto bytes = decode_base64(b64);
  if (!bytes) return bytes.take_error();
  return from_bytes(*bytes);
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return fail("Precompiled: the charsmap is too short");
  const std::size_t trie_size = read_u32(bytes, 0);
  const std::size_t units = trie_size / 4;
  // The length check above keeps size() - 4 from wrapping.
  if (bytes.size() - 4 < units * 4) return fail("Precompiled: the charsmap is truncated");
  PrecompiledCharsmap map;
  map.units_.resize(units);
  for (std::size_t i = 0; i < units; ++i) map.units_[i] = read_u32(bytes, 4 + i * 4);
  const std::string_view rest = bytes.substr(4 + units * 4);
  if (!is_valid_utf8(rest)) return fail("Precompiled: the charsmap strings are not UTF-8");
  map.normalized_.assign(rest);
  return map;
}

// On success out views normalized_, so it is valid only while the map lives unchanged.
bool PrecompiledCharsmap::transform(std::string_view chunk, std::string_view& out) const {
  if (units_.empty()) return false;
  std::size_t pos = 0;
  pos ^= offset(units_[0]);
  for (const char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    pos ^= c;
    if (pos >= units_.size()) return false;
    const std::uint32_t unit = units_[pos];
    if (label(unit) != c) return false;
    // The XOR moves to the base of this unit's children; when the unit has a leaf, the value unit
    // sits exactly there.
    pos ^= offset(unit);
    if (pos >= units_.size()) return false;
    if (has_leaf(unit)) {
      const std::size_t index = value(units_[pos]);
      if (index > normalized_.size()) return false;
      // Starting inside a character would cut it.
      if (index < normalized_.size() &&
          (static_cast<unsigned char>(normalized_[index]) & 0xC0) == 0x80) {
        return false;
      }
      // Replacements are NUL-terminated, except that the last may run to the end of the buffer.
      std::size_t end = normalized_.find('\0', index);
      if (end == std::string::npos) end = normalized_.size();
      out = std::string_view(normalized_).substr(index, end - index);
      return true;
    }
  }
  return false;
}

void PrecompiledCharsmap::normalize(std::string& text) const {
  if (units_.empty() || text.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::string_view norm;
  const std::string_view s(text);
  for_each_grapheme(s, [&](std::size_t begin, std::size_t end) {
    const std::string_view g = s.substr(begin, end - begin);
    // A hit replaces the whole grapheme, even bytes after the matched key. Longer graphemes, and
    // those without a hit, are tried character by character.
    if (g.size() < 6 && transform(g, norm)) {
      out += norm;
      return;
    }
    std::size_t pos = 0;
    while (pos < g.size()) {
      const std::size_t len = char_len(static_cast<unsigned char>(g[pos]));
      const std::string_view part = g.substr(pos, len);
      if (transform(part, norm)) {
        out += norm;
      } else {
        out += part;
      }
      pos += len;
    }
  });
  // s and the graphemes view text, so it can only be replaced after the loop.
  text = std::move(out);
}

}  // namespace vell::tok
