/*
 * Checks, repairs, decodes and trims UTF-8. Validation and lossy repair accept arbitrary bytes,
 * while next_code_point and the trimming built on it test neither form nor length, so their input
 * must already be valid. The scalar check and the repair share valid_sequence and therefore agree
 * on what is well formed. The vector check goes to a simdjson kernel picked on first use and falls
 * back to the scalar one when no kernel fits the CPU.
 */
#include "core/text.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace vell {
namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes there do not
// start one; `subpart` receives how many bytes form the maximal invalid prefix.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& subpart) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  subpart = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone, where overlong forms, surrogates and values above
  // U+10FFFF show themselves; later bytes need only lie in 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes, which is
  // overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    // Without this limit ED A0 80 would pass and decode to the surrogate U+D800.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the second byte passes and the third fails,
    // so subpart is 2 and utf8_lossy resumes at 41 instead of swallowing it.
    subpart = k + 1;
  }
  return need + 1;
}

// The best kernel this CPU runs, chosen once. Not the library's own choice:
// that one obeys SIMDJSON_FORCE_IMPLEMENTATION, which may name a kernel the CPU
// lacks or none at all (and then every text would be refused).
const simdjson::implementation* utf8_kernel() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls only read the pointer.
  static const simdjson::implementation* const kernel = [] {
    for (const simdjson::implementation* impl : simdjson::get_available_implementations())
      if (impl->supported_by_runtime_system()) return impl;  // best first
    return static_cast<const simdjson::implementation*>(nullptr);
  }();
  return kernel;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // A short ASCII text (a path, a time stamp) is settled here: the library's
  // dispatch and block copy would cost more than the text itself.
  if (bytes.size() <= 64) {
    // Every byte is OR-ed into one word, so a high bit set anywhere survives to the single test
    // below. Non-ASCII text is not rejected by that test; it goes on to the full check.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      // memcpy reads eight bytes at an address that need not be aligned; byte order does not
      // matter because the mask is the same for each byte.
      std::memcpy(&word, bytes.data() + i, 8);
      seen |= word;
    }
    for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
    if ((seen & 0x8080808080808080ULL) == 0) return true;
  }
  const simdjson::implementation* kernel = utf8_kernel();
  return kernel ? kernel->validate_utf8(bytes.data(), bytes.size()) : is_valid_utf8_scalar(bytes);
}

bool is_valid_utf8_scalar(std::string_view bytes) {
  std::size_t i = 0, sub = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence(bytes, i, sub);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, sub = 0;
  while (i < bytes.size()) {
    const std::size_t n = valid_sequence(bytes, i, sub);
    if (n == 0) {
      append_utf8(out, kReplacementChar);
      // sub is at least 1 after a failure, so the loop moves forward on bad input too.
      i += sub;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Requires pos to be inside s and on a lead byte: the lead byte alone decides how many bytes are
// read. E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C, which is U+20AC, and pos moves by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    const char32_t cp = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (c < 0xF0) {
    const char32_t cp = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  const char32_t cp = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                      (b(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

// Picks the shortest form by value and does not test cp, so the caller must pass neither a
// surrogate nor a value above U+10FFFF if the output is to stay valid.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Counts the bytes that are not continuations (10xxxxxx), one per code point in valid text.
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding advances a copy, so pos still points at the first character to keep when the loop
    // breaks.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte, since next_code_point can only read
    // forwards.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_white_space(next_code_point(s, p))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace vell
