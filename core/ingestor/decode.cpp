#include "core/ingestor/decode.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/text.h"

namespace vell {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// WHATWG UTF-16 decoder over the bytes after the byte-order mark.
std::string decode_utf16(std::string_view s, bool big_endian) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  char32_t lead = 0;  // pending lead surrogate
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead != 0) {
      const char32_t l = lead;
      lead = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((l - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit is then read again on its own.
      append_utf8(out, kReplacementChar);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lone lead surrogate or an odd last byte at the end: one error between them.
  if (lead != 0 || i < s.size()) append_utf8(out, kReplacementChar);
  return out;
}

bool sjis_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// glibc's CP932 agrees with the WHATWG Shift_JIS index on every byte pair it maps; the
// differences are in the errors, which are resolved here as the WHATWG decoder does.
std::string decode_shift_jis(std::string_view s) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(s);  // no converter: best effort
  out.resize(s.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(s.data());
  std::size_t in_left = s.size();
  std::size_t written = 0;
  while (in_left > 0) {
    char* dst = out.data() + written;
    std::size_t out_left = out.size() - written;
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    written = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) break;
    const int err = errno;
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (out.size() - written < 8) out.resize(out.size() * 2);
    const auto b = static_cast<unsigned char>(*in);
    std::string tail;
    std::size_t skip = 1;
    if (err == EILSEQ && b == 0x80) {
      append_utf8(tail, 0x80);
    } else {
      append_utf8(tail, kReplacementChar);
      // A lead byte takes a non-ASCII trail byte with it; an ASCII byte is read again.
      if (err == EILSEQ && sjis_lead(b) && in_left >= 2 &&
          static_cast<unsigned char>(in[1]) >= 0x80) {
        skip = 2;
      }
      if (err != EILSEQ) skip = in_left;  // EINVAL: truncated at the end
    }
    std::memcpy(out.data() + written, tail.data(), tail.size());
    written += tail.size();
    in += skip;
    in_left -= skip;
  }
  iconv_close(cd);
  out.resize(written);
  return out;
}

}  // namespace

std::string decode_text(std::string bytes) {
  const bool bom = std::string_view(bytes).substr(0, 3) == kUtf8Bom;
  const std::string_view body = std::string_view(bytes).substr(bom ? 3 : 0);
  if (is_valid_utf8(body)) {
    if (bom) bytes.erase(0, 3);
    return bytes;
  }
  const std::string_view all = bytes;
  if (bom) return utf8_lossy(body);
  if (all.size() >= 2 && all[0] == '\xFF' && all[1] == '\xFE')
    return decode_utf16(all.substr(2), false);
  if (all.size() >= 2 && all[0] == '\xFE' && all[1] == '\xFF')
    return decode_utf16(all.substr(2), true);
  return decode_shift_jis(all);
}

}  // namespace vell
