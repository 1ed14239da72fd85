/*
 * Renders paths as valid UTF-8 and derives the lower-case extension that callers compare with
 * plain literals. Lower-casing first repairs the input, then takes a byte-wise route for ASCII or
 * decodes to code points for the rest. The decoded array exists because a capital sigma's form
 * depends on its neighbours on both sides.
 */
#include "core/ingestor/path_text.h"

#include <utf8proc.h>

#include <vector>

#include "core/text.h"

namespace vell {
namespace {

bool is_cased(char32_t cp) {
  const auto c = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
  if (c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT) {
    return true;
  }
  // Other_Lowercase / Other_Uppercase letters (circled letters, Roman numerals) have mappings.
  const auto i = static_cast<utf8proc_int32_t>(cp);
  return utf8proc_tolower(i) != i || utf8proc_toupper(i) != i;
}

// The listed punctuation marks can sit inside a word, yet their general category does not tell
// them from other punctuation; the rest is settled by category.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  const auto c = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Final_Sigma context of SpecialCasing.txt: a cased letter before (skipping case-ignorables)
// and none after.
bool final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  bool before = false;
  // The decrement in the condition starts the scan at i - 1 and ends it cleanly at index 0, though
  // k is unsigned.
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(cps[k])) continue;
    before = is_cased(cps[k]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    // The first character that is not ignorable decides: in "ΑΣ.Β" the dot is skipped and Β is
    // cased, so the sigma is not final.
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string unicode_lowercase(std::string_view utf8) {
  std::string valid;
  if (!is_valid_utf8(utf8)) {
    valid = utf8_lossy(utf8);
    // The view now points into valid, which is declared at function scope so that it outlives
    // every later read.
    utf8 = valid;
  }
  std::string out;
  out.reserve(utf8.size());
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // No special mapping applies to ASCII, so adding 32 is enough ('A' is 65, 'a' is 97).
  if (ascii) {
    for (char ch : utf8) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  std::vector<char32_t> cps;
  for (std::size_t pos = 0; pos < utf8.size();) cps.push_back(next_code_point(utf8, pos));
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {  // the one unconditional multi-character lower-case mapping
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string path_extension(const std::filesystem::path& path) {
  // Trailing slashes go first, so "x/data.csv/" yields "csv"; a lone "/" is kept and leaves an
  // empty name below.
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const std::size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // ".profile" has no extension, while "a.tar.gz" gives "gz" because the search runs from the end.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  // Refused rather than repaired, since unicode_lowercase would put U+FFFD into the extension.
  if (!is_valid_utf8(ext)) return {};
  return unicode_lowercase(ext);
}

}  // namespace vell
