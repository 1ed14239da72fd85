// Character classes and transforms the tokenizer pipeline needs, with the
// answers of the reference tokenizer's own Unicode tables where they differ
// from utf8proc's newer ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vell::tok {

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t decode(std::string_view s, std::size_t& pos);
std::size_t char_len(unsigned char lead);
void append(std::string& out, char32_t cp);

bool is_whitespace(char32_t cp);  // White_Space
// What BERT's text cleaning drops: NUL, U+FFFD and the controls, format and
// private-use characters (\t, \n, \r excepted).
bool is_bert_removed(char32_t cp);
bool is_punctuation(char32_t cp);      // general category P*
bool is_mark_nonspacing(char32_t cp);  // Mn: what BERT's accent stripping drops
bool is_combining_mark(char32_t cp);   // Mn, Mc, Me: what StripAccents drops
bool is_word_char(char32_t cp);        // \w of the reference's regex crate
bool is_numeric(char32_t cp);          // Nd, Nl, No
bool is_chinese_char(char32_t cp);     // the CJK blocks BERT isolates

// Full lower-casing, one character at a time (no context rules).
void append_lowercase(std::string& out, char32_t cp);
void lowercase(std::string& s);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
void normalize_form(std::string& s, NormalForm form);

// Calls f(begin, end) for every extended grapheme cluster of valid UTF-8.
template <class F>
void for_each_grapheme(std::string_view s, F&& f);

std::size_t next_grapheme_end(std::string_view s, std::size_t begin);

template <class F>
void for_each_grapheme(std::string_view s, F&& f) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t end = next_grapheme_end(s, begin);
    f(begin, end);
    begin = end;
  }
}

}  // namespace vell::tok
