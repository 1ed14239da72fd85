/*
 * Rewrites text in place before it is split into words, by steps built from the JSON of a
 * tokenizer file. make_normalizer checks the fields and returns one Normalizer, which may be a
 * Sequence that owns further ones and runs them in file order, each on the output of the one
 * before. The steps that walk over characters share a pattern: decode moves pos past one
 * character, and the bytes from begin to pos are then copied or dropped. The normalizers keep no
 * state between calls.
 */
#include "core/tokenizer/normalizers.h"

#include <vector>

#include "core/tokenizer/json_util.h"
#include "core/tokenizer/precompiled.h"
#include "core/tokenizer/regex.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

using nlohmann::json;

// Lets callers skip decoding: pure ASCII text holds no CJK characters, no accents and no combining
// marks.
bool is_ascii(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        chinese_(chinese),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  // The order matters. Accents go before lowercasing, so with both set "É" becomes "E" plus a
  // combining accent, then "E", then "e". The text is not composed again after NFD, so Hangul
  // syllables, for example, stay split into their letters.
  void normalize(std::string& text) const override {
    if (clean_text_) clean(text);
    if (chinese_ && !is_ascii(text)) isolate_chinese(text);
    // drop_marks sees only marks that stand as characters of their own, so NFD has to split the
    // accented letters first.
    if (strip_accents_ && !is_ascii(text)) {
      normalize_form(text, NormalForm::NFD);
      drop_marks(text);
    }
    if (lowercase_) lowercase(text);
  }

  static void drop_marks(std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t begin = pos;
      const char32_t cp = decode(text, pos);
      // The original bytes are copied instead of encoding cp again, so what is kept stays byte for
      // byte the same.
      if (!is_mark_nonspacing(cp)) out.append(text, begin, pos - begin);
    }
    text = std::move(out);
  }

 private:
  static void clean(std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t begin = pos;
      const char32_t cp = decode(text, pos);
      // Tested before is_bert_removed, because tab, newline and carriage return are control
      // characters that must turn into spaces and not vanish, which would join the words around
      // them.
      if (cp == '\t' || cp == '\n' || cp == '\r') {
        out.push_back(' ');
      } else if (is_bert_removed(cp)) {
        continue;
      } else if (is_whitespace(cp)) {
        // Any other whitespace becomes a plain space too, one for one; runs are not collapsed.
        out.push_back(' ');
      } else {
        out.append(text, begin, pos - begin);
      }
    }
    text = std::move(out);
  }

  static void isolate_chinese(std::string& text) {
    std::string out;
    // The spare 16 bytes cover the added spaces of eight characters; beyond that the string grows
    // as usual.
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t begin = pos;
      const char32_t cp = decode(text, pos);
      if (is_chinese_char(cp)) {
        // Each such character gets its own pair of spaces, so "中文" becomes " 中  文 " with two
        // spaces in the middle.
        out.push_back(' ');
        out.append(text, begin, pos - begin);
        out.push_back(' ');
      } else {
        out.append(text, begin, pos - begin);
      }
    }
    text = std::move(out);
  }

  bool clean_text_, chinese_, strip_accents_, lowercase_;
};

// Drops combining marks but does not decompose, so a precomposed "é" passes unchanged. To strip
// it, an NFD or NFKD step has to come earlier in the Sequence.
class StripAccents final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    if (is_ascii(text)) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t begin = pos;
      if (!is_combining_mark(decode(text, pos))) out.append(text, begin, pos - begin);
    }
    text = std::move(out);
  }
};

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(NormalForm form) : form_(form) {}
  void normalize(std::string& text) const override { normalize_form(text, form_); }

 private:
  NormalForm form_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(std::string& text) const override { lowercase(text); }
};

// Trims whitespace by moving begin and end inwards over whole characters and cutting once at the
// end. Text of whitespace alone becomes empty if either side is enabled.
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      while (begin < end) {
        std::size_t pos = begin;
        if (!is_whitespace(decode(text, pos))) break;
        // Moves on only after the character proved to be whitespace, so begin stays on the first
        // one to keep.
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        // UTF-8 cannot be decoded backwards, so this steps back over continuation bytes to the
        // first byte of the last character and decodes from there.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // decode advances the position it is given; a copy keeps start intact for the assignment
        // to end.
        std::size_t pos = start;
        if (!is_whitespace(decode(text, pos))) break;
        end = start;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Copies the gaps between matches and puts content_ in place of each match. With the pattern "
  // " and the content "_", "a  b" has the match 1 to 3 and gives "a_b". The content is inserted
  // literally, with no group references.
  void normalize(std::string& text) const override {
    std::vector<Span> matches;
    pattern_.find_all(text, matches);
    if (matches.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const Span& m : matches) {
      // Relies on matches that are in ascending order and do not overlap; otherwise m.first - last
      // would wrap around.
      out.append(text, last, m.first - last);
      out += content_;
      last = m.second;
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // Empty text stays empty, so no token arises from the prefix alone.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Append final : public Normalizer {
 public:
  explicit Append(std::string suffix) : suffix_(std::move(suffix)) {}
  void normalize(std::string& text) const override {
    if (!text.empty()) text += suffix_;
  }

 private:
  std::string suffix_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void normalize(std::string& text) const override {
    for (const auto& p : parts_) p->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(PrecompiledCharsmap map) : map_(std::move(map)) {}
  void normalize(std::string& text) const override { map_.normalize(text); }

 private:
  PrecompiledCharsmap map_;
};

}  // namespace

// Calls itself for the parts of a Sequence. An unknown type is an error and not a skipped step,
// since leaving one out would silently change the ids.
Result<std::unique_ptr<Normalizer>> make_normalizer(const json& spec) {
  // A null spec is valid and gives a null pointer inside a successful result, so callers must test
  // the pointer as well as the result.
  if (spec.is_null()) return std::unique_ptr<Normalizer>();
  auto type = component_type(spec, "normalizer");
  if (!type) return type.take_error();
  const std::string& t = *type;
  std::unique_ptr<Normalizer> n;
  if (t == "BertNormalizer") {
    auto clean = get_bool(spec, "clean_text", true, t);
    auto chinese = get_bool(spec, "handle_chinese_chars", true, t);
    auto lower = get_bool(spec, "lowercase", true, t);
    if (!clean) return clean.take_error();
    if (!chinese) return chinese.take_error();
    if (!lower) return lower.take_error();
    bool strip = *lower;  // unset: follows lowercase
    // strip_accents has three states, so get_bool does not fit: null counts as unset here, while
    // null for the other flags is an error.
    if (auto s = spec.find("strip_accents"); s != spec.end() && !s->is_null()) {
      if (!s->is_boolean()) return fail(t + ": \"strip_accents\" must be a boolean or null");
      strip = s->get<bool>();
    }
    n = std::make_unique<BertNormalizer>(*clean, *chinese, strip, *lower);
  } else if (t == "StripAccents") {
    n = std::make_unique<StripAccents>();
  } else if (t == "NFC") {
    n = std::make_unique<UnicodeForm>(NormalForm::NFC);
  } else if (t == "NFD") {
    n = std::make_unique<UnicodeForm>(NormalForm::NFD);
  } else if (t == "NFKC") {
    n = std::make_unique<UnicodeForm>(NormalForm::NFKC);
  } else if (t == "NFKD") {
    n = std::make_unique<UnicodeForm>(NormalForm::NFKD);
  } else if (t == "Lowercase") {
    n = std::make_unique<Lowercase>();
  } else if (t == "Strip") {
    auto left = get_bool(spec, "strip_left", true, t);
    auto right = get_bool(spec, "strip_right", true, t);
    if (!left) return left.take_error();
    if (!right) return right.take_error();
    n = std::make_unique<Strip>(*left, *right);
  } else if (t == "Replace") {
    auto content = get_string(spec, "content", t);
    if (!content) return content.take_error();
    // An absent pattern is passed as null, because a const json object must not be indexed with a
    // missing key; make_pattern then reports it.
    auto pattern = make_pattern(spec.contains("pattern") ? spec["pattern"] : json(), "Replace");
    if (!pattern) return pattern.take_error();
    n = std::make_unique<Replace>(std::move(*pattern), std::move(*content));
  } else if (t == "Prepend") {
    auto prepend = get_string(spec, "prepend", t);
    if (!prepend) return prepend.take_error();
    n = std::make_unique<Prepend>(std::move(*prepend));
  } else if (t == "Append") {
    auto append = get_string(spec, "append", t);
    if (!append) return append.take_error();
    n = std::make_unique<Append>(std::move(*append));
  } else if (t == "Precompiled") {
    const auto it = spec.find("precompiled_charsmap");
    std::string b64;
    if (it != spec.end() && !it->is_null()) {
      if (!it->is_string()) return fail("Precompiled: \"precompiled_charsmap\" must be a string");
      b64 = it->get<std::string>();
    }
    auto map = PrecompiledCharsmap::from_base64(b64);
    if (!map) return map.take_error();
    n = std::make_unique<Precompiled>(std::move(*map));
  } else if (t == "Sequence") {
    const auto it = spec.find("normalizers");
    if (it == spec.end() || !it->is_array()) {
      return fail("Sequence normalizer: \"normalizers\" must be an array");
    }
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& p : *it) {
      auto part = make_normalizer(p);
      if (!part) return part.take_error();
      // A null entry in the array builds no normalizer and is left out, so Sequence can call each
      // part without a null test.
      if (*part) parts.push_back(std::move(*part));
    }
    n = std::make_unique<Sequence>(std::move(parts));
  } else {
    return fail("unsupported normalizer type \"" + t + "\"");
  }
  return n;
}

}  // namespace vell::tok
