/*
 * Cuts normalized text into the pieces that a model later encodes one by one. make_pre_tokenizer
 * builds a PreTokenizer from the JSON of a tokenizer file, and pre_tokenize rewrites a list of
 * Split in place. A piece whose token is 0 or more is already settled and must pass through
 * unchanged; the others have token -1. Most classes only compute byte spans in a callback for
 * split_pieces, either directly or by filling a Marked list that apply_behavior turns into spans.
 * Metaspace and ByteLevel also change the text itself.
 */
#include "core/tokenizer/pre_tokenizers.h"

#include <array>

#include "core/text.h"
#include "core/tokenizer/json_util.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

using nlohmann::json;

// In ASCII, each printable character that is neither a letter, a digit nor a space counts. This
// includes symbols such as $, + and ^, which Unicode does not class as punctuation, so
// is_punctuation alone would miss them.
bool is_bert_punctuation(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  }
  return is_punctuation(cp);
}

// The fallback applies only to an absent key; null or an unknown name is an error.
Result<SplitBehavior> parse_behavior(const json& spec, const char* key, SplitBehavior fallback,
                                     const std::string& owner) {
  const auto it = spec.find(key);
  if (it == spec.end()) return fallback;
  if (!it->is_string()) return fail(owner + ": \"" + key + "\" must be a string");
  // Refers to the string inside spec without a copy, which holds as long as spec lives.
  const auto& b = it->get_ref<const std::string&>();
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return fail(owner + ": unknown split behavior \"" + b + "\"");
}

// Cuts on whitespace (dropped) and punctuation (kept alone), as BERT does.
class BertPre final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Split>& splits) const override {
    // For "Hi, you" the spans are 0-2, 2-3, 3-3 and 4-7: the word, the comma, an empty span before
    // the space, and the last word. Empty spans are passed on as they are, not filtered here.
    split_pieces(splits, [](const Split& s, std::vector<Span>& out) {
      const std::string& t = s.text;
      std::size_t start = 0, pos = 0;
      while (pos < t.size()) {
        const std::size_t begin = pos;
        const char32_t cp = decode(t, pos);
        if (is_whitespace(cp)) {
          out.emplace_back(start, begin);
          // Skips the whitespace character, which therefore belongs to no span.
          start = pos;
        } else if (is_bert_punctuation(cp)) {
          out.emplace_back(start, begin);
          out.emplace_back(begin, pos);
          start = pos;
        }
      }
      out.emplace_back(start, t.size());
    });
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Split>& splits) const override {
    // Each whitespace character closes a span, so a run of them yields empty ones: "a  b" gives
    // 0-1, 2-2 and 3-4.
    split_pieces(splits, [](const Split& s, std::vector<Span>& out) {
      const std::string& t = s.text;
      std::size_t start = 0, pos = 0;
      while (pos < t.size()) {
        const std::size_t begin = pos;
        if (is_whitespace(decode(t, pos))) {
          out.emplace_back(start, begin);
          start = pos;
        }
      }
      // Closes the last span, which no whitespace ends; it is empty if the text ends in
      // whitespace.
      out.emplace_back(start, t.size());
    });
  }
};

// Runs of word characters and runs of other non-space characters, as the
// regular expression \w+|[^\w\s]+ finds them.
class WordRuns final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Split>& splits) const override {
    // Tracks the kind of the current run and emits a span when the kind changes. "it's ok" gives
    // "it", "'", "s" and "ok". Unlike the two classes above, this emits no empty spans.
    split_pieces(splits, [](const Split& s, std::vector<Span>& out) {
      const std::string& t = s.text;
      enum { None, Word, Other } run = None;
      std::size_t start = 0, pos = 0;
      while (pos < t.size()) {
        const std::size_t begin = pos;
        const char32_t cp = decode(t, pos);
        // The word test comes first; whitespace maps to None, the same value as before the first
        // run, so it ends a run without starting one.
        const auto kind = is_word_char(cp) ? Word : is_whitespace(cp) ? None : Other;
        if (kind != run) {
          if (run != None) out.emplace_back(start, begin);
          start = begin;
          run = kind;
        }
      }
      // A run that reaches the end of the text sees no change of kind and is closed here.
      if (run != None) out.emplace_back(start, t.size());
    });
  }
};

// Cuts where a predicate on characters holds, with a split behaviour.
template <class Pred>
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    // One buffer serves all pieces to save allocations, so it has to be cleared for each piece, or
    // marks of the previous text would leak in.
    Marked marked;
    split_pieces(splits, [&](const Split& s, std::vector<Span>& out) {
      marked.clear();
      cover_chars(s.text, pred_, marked);
      apply_behavior(marked, behavior_, out);
    });
  }

 private:
  Pred pred_;
  SplitBehavior behavior_;
};

// Deduces Pred, which a caller could not write out for a lambda.
template <class Pred>
std::unique_ptr<PreTokenizer> char_split(Pred pred, SplitBehavior behavior) {
  return std::make_unique<CharSplit<Pred>>(pred, behavior);
}

class PatternSplit final : public PreTokenizer {
 public:
  PatternSplit(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    std::vector<Span> matches;
    Marked marked;
    split_pieces(splits, [&](const Split& s, std::vector<Span>& out) {
      matches.clear();
      marked.clear();
      // Matches are searched within one piece at a time, so a pattern cannot match across a cut
      // made earlier.
      pattern_.find_all(s.text, matches);
      cover_matches(s.text.size(), matches, marked);
      // Has to sit between these two calls: it works on the marks that cover_matches fills and
      // that apply_behavior turns into spans.
      if (invert_) invert(marked);
      apply_behavior(marked, behavior_, out);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// When Metaspace puts the replacement in front of a piece: on each one, on none, or only on one
// flagged at_origin.
enum class Prepend { Always, Never, First };

// Replaces spaces with a visible character and, if split_ is set, cuts before each one. With "▁"
// and Always, "a b" becomes "▁a▁b" and then "▁a" and "▁b"; "a  b" gives "▁a", "▁" and "▁b".
class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, Prepend prepend, bool split)
      : prepend_(prepend), split_(split), replacement_(replacement) {
    // rep_ is the UTF-8 form of replacement_: the text is edited with the string, and decoded
    // characters are compared with the code point.
    append(rep_, replacement);
  }
  void pre_tokenize(std::vector<Split>& splits) const override {
    std::vector<Split> result;
    result.reserve(splits.size() * 4);
    for (Split& s : splits) {
      if (s.token >= 0) {
        result.push_back(std::move(s));
        continue;
      }
      std::string text;
      text.reserve(s.text.size() + 8);
      // Going byte by byte is correct, as the byte of a space never occurs inside a longer UTF-8
      // sequence.
      for (const char c : s.text) {
        if (c == ' ') {
          text += rep_;
        } else {
          text.push_back(c);
        }
      }
      // Tested after the replacement, so a text that began with a space already counts as prefixed
      // and does not get a second one.
      const bool starts = text.compare(0, rep_.size(), rep_) == 0;
      if (!starts && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && s.at_origin))) {
        text.insert(0, rep_);
      }
      if (!split_) {
        if (!text.empty()) result.push_back(Split{std::move(text), -1, s.at_origin});
        continue;
      }
      // Each replacement character starts a new piece.
      std::size_t start = 0, pos = 0;
      while (pos < text.size()) {
        const std::size_t begin = pos;
        // The test begin > start keeps a replacement character at the very start from cutting off
        // an empty piece.
        if (decode(text, pos) == replacement_ && begin > start) {
          // Only the first piece of a split can be at the origin; later ones begin further into
          // the text.
          result.push_back(Split{text.substr(start, begin - start), -1, s.at_origin && start == 0});
          start = begin;
        }
      }
      if (start < text.size()) {
        result.push_back(Split{text.substr(start), -1, s.at_origin && start == 0});
      }
    }
    splits = std::move(result);
  }

 private:
  Prepend prepend_;
  bool split_;
  char32_t replacement_;
  std::string rep_;
};

// Gives each byte a visible character of its own. Printable bytes keep their value as code point;
// the other 68 get 256, 257 and so on in byte order. Bytes 0 to 31 take 256 to 287, so the space,
// byte 32, becomes 288, "Ġ". No two bytes share a character, so the mapping can be reversed. The
// table is built once, on first use.
const std::array<std::string, 256>& byte_level_table() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      // 0xAD is left out because U+00AD, the soft hyphen, is normally invisible.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      // n advances only for bytes that are not printable, which keeps the new code points without
      // gaps. Changing this order would break the match with existing vocabularies.
      append(t[b], printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++));
    }
    return t;
  }();
  return table;
}

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::shared_ptr<const Regex> re)
      : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  // The three steps depend on their order. The prefix goes in first so that the expression can
  // take it along with the word, and the bytes are mapped last because the expression needs the
  // real letters and spaces.
  void pre_tokenize(std::vector<Split>& splits) const override {
    if (add_prefix_space_) {
      for (Split& s : splits) {
        // Applies to each open piece, not only the one at the origin, and turns an empty piece
        // into a single space.
        if (s.token < 0 && (s.text.empty() || s.text[0] != ' ')) s.text.insert(0, " ");
      }
    }
    // A null re_ means use_regex was false: the pieces stay whole and are only mapped.
    if (re_) {
      std::vector<Span> matches;
      Marked marked;
      split_pieces(splits, [&](const Split& s, std::vector<Span>& out) {
        matches.clear();
        marked.clear();
        re_->find_all(s.text, matches);
        cover_matches(s.text.size(), matches, marked);
        apply_behavior(marked, SplitBehavior::Isolated, out);
      });
    }
    const auto& table = byte_level_table();
    for (Split& s : splits) {
      if (s.token >= 0) continue;
      std::string mapped;
      // The highest code point in the table is 323, which takes two bytes in UTF-8, so this is
      // enough for any input.
      mapped.reserve(s.text.size() * 2);
      // char may be signed; without the cast, bytes from 0x80 up would give a wrong index.
      for (const char c : s.text) mapped += table[static_cast<unsigned char>(c)];
      s.text = std::move(mapped);
    }
  }

 private:
  bool add_prefix_space_;
  std::shared_ptr<const Regex> re_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(std::vector<Split>& splits) const override {
    // Each part works on the pieces left by the one before, so order counts: after ByteLevel no
    // whitespace is left for a WhitespaceSplit to find.
    for (const auto& p : parts_) p->pre_tokenize(splits);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Reads a field that must hold exactly one code point. A letter followed by a separate combining
// accent is two and is refused, even though it looks like one character.
Result<char32_t> single_char(const json& spec, const char* key, const std::string& owner) {
  auto s = get_string(spec, key, owner);
  if (!s) return s.take_error();
  // Emptiness and encoding are checked first, so decode gets a complete character to read.
  if (s->empty() || !is_valid_utf8(*s))
    return fail(owner + ": \"" + key + "\" must be one character");
  std::size_t pos = 0;
  const char32_t cp = decode(*s, pos);
  if (pos != s->size()) return fail(owner + ": \"" + key + "\" must be one character");
  return cp;
}

}  // namespace

// The reference points into a static table and stays valid; the parameter type keeps the index
// between 0 and 255.
const std::string& byte_level_char(unsigned char byte) { return byte_level_table()[byte]; }

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& spec) {
  // Null is a valid setting and gives a null pointer in a successful result, distinct from an
  // error.
  if (spec.is_null()) return std::unique_ptr<PreTokenizer>();
  auto type = component_type(spec, "pre_tokenizer");
  if (!type) return type.take_error();
  const std::string& t = *type;
  if (t == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(std::make_unique<BertPre>());
  if (t == "WhitespaceSplit") {
    return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplit>());
  }
  if (t == "Whitespace") {
    return std::unique_ptr<PreTokenizer>(std::make_unique<WordRuns>());
  }
  if (t == "Metaspace") {
    auto rep = single_char(spec, "replacement", t);
    if (!rep) return rep.take_error();
    // New files name the scheme; old ones only say whether to add a prefix.
    auto add = get_bool(spec, "add_prefix_space", true, t);
    if (!add) return add.take_error();
    Prepend prepend = *add ? Prepend::Always : Prepend::Never;
    if (auto it = spec.find("prepend_scheme"); it != spec.end() && !it->is_null()) {
      // A scheme that is not a string is turned into an empty one and so ends in the error for
      // unknown schemes.
      const std::string scheme = it->is_string() ? it->get<std::string>() : std::string();
      if (scheme == "always") {
        prepend = Prepend::Always;
      } else if (scheme == "never") {
        prepend = Prepend::Never;
      } else if (scheme == "first") {
        prepend = Prepend::First;
      } else {
        return fail("Metaspace: unknown \"prepend_scheme\" \"" + scheme + "\"");
      }
      // Only one combination conflicts: an add_prefix_space of false with "always" or "first". If
      // it is true or absent, the scheme decides, and "never" turns the prefix off.
      if (!*add && prepend != Prepend::Never) {
        return fail("Metaspace: add_prefix_space does not match declared prepend_scheme");
      }
    }
    auto split = get_bool(spec, "split", true, t);
    if (!split) return split.take_error();
    return std::unique_ptr<PreTokenizer>(std::make_unique<Metaspace>(*rep, prepend, *split));
  }
  if (t == "Split") {
    auto pattern = make_pattern(spec.contains("pattern") ? spec["pattern"] : json(), "Split");
    if (!pattern) return pattern.take_error();
    auto behavior = parse_behavior(spec, "behavior", SplitBehavior::Removed, t);
    if (!behavior) return behavior.take_error();
    // Split has no default behaviour. The fallback given to parse_behavior is not used in the end,
    // since an absent key is rejected here.
    if (!spec.contains("behavior")) return fail("Split: \"behavior\" is missing");
    auto inv = get_bool(spec, "invert", false, t);
    if (!inv) return inv.take_error();
    return std::unique_ptr<PreTokenizer>(
        std::make_unique<PatternSplit>(std::move(*pattern), *behavior, *inv));
  }
  if (t == "Punctuation") {
    auto behavior = parse_behavior(spec, "behavior", SplitBehavior::Isolated, t);
    if (!behavior) return behavior.take_error();
    return char_split(&is_bert_punctuation, *behavior);
  }
  if (t == "Digits") {
    auto individual = get_bool(spec, "individual_digits", false, t);
    if (!individual) return individual.take_error();
    return char_split(&is_numeric,
                      *individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (t == "CharDelimiterSplit") {
    auto delim = single_char(spec, "delimiter", t);
    if (!delim) return delim.take_error();
    // Copied so that the lambda holds its own value; delim is gone once this function returns.
    const char32_t d = *delim;
    return char_split([d](char32_t cp) { return cp == d; }, SplitBehavior::Removed);
  }
  if (t == "ByteLevel") {
    auto add = get_bool(spec, "add_prefix_space", true, t);
    auto use_regex = get_bool(spec, "use_regex", true, t);
    if (!add) return add.take_error();
    if (!use_regex) return use_regex.take_error();
    std::shared_ptr<const Regex> re;
    if (*use_regex) {
      // The alternatives are tried in order: lowercase contractions, then letters, digits or other
      // symbols, each with one optional leading space, then whitespace. \s+(?!\S) leaves the last
      // space of a run to the word after it, so "a  b" is cut into "a", " " and " b".
      auto compiled = Regex::compile(
          "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
      if (!compiled) return compiled.take_error();
      re = std::move(*compiled);
    }
    return std::unique_ptr<PreTokenizer>(std::make_unique<ByteLevel>(*add, std::move(re)));
  }
  if (t == "Sequence") {
    const auto it = spec.find("pretokenizers");
    if (it == spec.end() || !it->is_array()) {
      return fail("Sequence pre-tokenizer: \"pretokenizers\" must be an array");
    }
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& p : *it) {
      // Recursion allows nested sequences; the first part that fails ends the build with its
      // error.
      auto part = make_pre_tokenizer(p);
      if (!part) return part.take_error();
      // Null entries are skipped, as Sequence calls its parts without a null test.
      if (*part) parts.push_back(std::move(*part));
    }
    return std::unique_ptr<PreTokenizer>(std::make_unique<Sequence>(std::move(parts)));
  }
  return fail("unsupported pre-tokenizer type \"" + t + "\"");
}

}  // namespace vell::tok
