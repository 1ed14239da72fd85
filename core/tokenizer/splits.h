// The pieces a text is cut into on its way to the model, and the ways a
// pre-tokenizer may cut one piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tokenizer/regex.h"

namespace vell::tok {

struct Split {
  std::string text;
  std::int64_t token = -1;  // id when the piece is an added token, else -1
  bool at_origin = false;   // the piece starts at the start of the input text
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Pieces covering the whole text, each marked whether it matched.
using Marked = std::vector<std::pair<Span, bool>>;

// Covers the text with the given matches (sorted, non-overlapping).
void cover_matches(std::size_t size, const std::vector<Span>& matches, Marked& out);

// One piece per character that satisfies `pred`, the rest between them.
template <class Pred>
void cover_chars(std::string_view text, Pred&& pred, Marked& out);

void invert(Marked& marked);

// The spans to keep for a behaviour, in order; empty spans are dropped later.
void apply_behavior(Marked& marked, SplitBehavior behavior, std::vector<Span>& out);

// Replaces every piece without a token by the sub-pieces `cut` gives for it:
// cut(const std::string& text, std::vector<Span>& spans). Empty pieces vanish.
template <class Cut>
void split_pieces(std::vector<Split>& splits, Cut&& cut);

// ---- implementation of the templates

std::size_t char_len(unsigned char lead);
char32_t decode(std::string_view s, std::size_t& pos);

template <class Pred>
void cover_chars(std::string_view text, Pred&& pred, Marked& out) {
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return;
  }
  std::size_t last = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t cp = decode(text, pos);
    if (pred(cp)) {
      if (last < begin) out.push_back({{last, begin}, false});
      out.push_back({{begin, pos}, true});
      last = pos;
    }
  }
  if (last < text.size()) out.push_back({{last, text.size()}, false});
}

template <class Cut>
void split_pieces(std::vector<Split>& splits, Cut&& cut) {
  std::vector<Split> result;
  result.reserve(splits.size() * 2);
  std::vector<Span> spans;
  for (Split& s : splits) {
    if (s.token >= 0) {
      if (!s.text.empty()) result.push_back(std::move(s));
      continue;
    }
    spans.clear();
    cut(s, spans);
    for (const Span& sp : spans) {
      if (sp.first >= sp.second) continue;
      Split piece;
      piece.text.assign(s.text, sp.first, sp.second - sp.first);
      piece.at_origin = s.at_origin && sp.first == 0;
      result.push_back(std::move(piece));
    }
  }
  splits = std::move(result);
}

}  // namespace vell::tok
