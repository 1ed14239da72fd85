/*
 * Turns match positions into the spans a pre-tokenizer keeps. cover_matches fills the gaps so that
 * the marked pieces cover the text, invert swaps matched and unmatched, and apply_behavior drops
 * or joins pieces according to the mark.
 */
#include "core/tokenizer/splits.h"

#include <algorithm>

namespace vell::tok {

// For size 5 and matches [1,2) and [3,5), the result is [0,1) unmatched, [1,2) matched, [2,3)
// unmatched, [3,5) matched.
void cover_matches(std::size_t size, const std::vector<Span>& matches, Marked& out) {
  if (size == 0) {
    out.push_back({{0, 0}, false});
    return;
  }
  std::size_t prev = 0;
  for (const Span& m : matches) {
    if (prev != m.first) out.push_back({{prev, m.first}, false});
    out.push_back({m, true});
    prev = m.second;
  }
  if (prev != size) out.push_back({{prev, size}, false});
}

void invert(Marked& marked) {
  for (auto& m : marked) m.second = !m.second;
}

void apply_behavior(Marked& marked, SplitBehavior behavior, std::vector<Span>& out) {
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& m : marked) out.push_back(m.first);
      return;
    case SplitBehavior::Removed:
      for (const auto& m : marked) {
        if (!m.second) out.push_back(m.first);
      }
      return;
    // Neighbours with the same mark are joined: "a--b" with each dash matched gives "a", "--",
    // "b".
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& m : marked) {
        if (m.second == previous && !out.empty()) {
          out.back().second = m.first.second;
        } else {
          out.push_back(m.first);
        }
        previous = m.second;
      }
      return;
    }
    // Only the first match of a run joins the piece before it: "a--b" gives "a-", "-", "b".
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& m : marked) {
        if (m.second && !previous && !out.empty()) {
          out.back().second = m.first.second;
        } else {
          out.push_back(m.first);
        }
        previous = m.second;
      }
      return;
    }
    // Walks backwards so that the last match of a run joins the piece after it: "a--b" gives "a",
    // "-", "-b".
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      const std::size_t base = out.size();
      for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
        if (it->second && !previous && out.size() > base) {
          out.back().first = it->first.first;
        } else {
          out.push_back(it->first);
        }
        previous = it->second;
      }
      // Only the spans added by this call are put back in text order; earlier ones stay.
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
      return;
    }
  }
}

}  // namespace vell::tok
