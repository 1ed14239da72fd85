// SentencePiece's unigram model: the most likely segmentation of a word by the
// piece scores, found left to right over a prefix trie of the pieces.
#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "core/tokenizer/json_util.h"
#include "core/tokenizer/models.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

using nlohmann::json;

// A byte trie with each node's children stored together, sorted by byte.
class PieceTrie {
 public:
  // `keys` sorted and unique; values[i] belongs to keys[i].
  void build(const std::vector<std::string_view>& keys, const std::vector<std::int64_t>& values) {
    // One node per distinct prefix: each key adds the bytes it does not share
    // with the key before it. Sized once, as the trie of a large vocabulary
    // runs to millions of nodes.
    std::size_t count = 1;
    // With the keys "a", "ab" and "b" the count goes 1, 2, 3, 4: the root, then one unshared byte
    // from each key.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::size_t shared = 0;
      if (i > 0) {
        const std::string_view a = keys[i - 1], b = keys[i];
        while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
      }
      count += keys[i].size() - shared;
    }
    nodes_.clear();
    nodes_.reserve(count);
    nodes_.emplace_back();
    // Depth first with a stack of its own: a piece may be far longer than the
    // call stack is deep. Each node takes the keys[lo, hi) that share its
    // first `depth` bytes; its children are made together, so they lie side
    // by side whichever order they are filled in.
    struct Range {
      std::size_t node, lo, hi, depth;
    };
    std::vector<Range> todo{{0, 0, keys.size(), 0}};
    while (!todo.empty()) {
      // Copied out, not referenced: the entry is popped next, lo is changed below, and the pushes
      // may move the stack's storage.
      auto [node, lo, hi, depth] = todo.back();
      todo.pop_back();
      // In sorted order a key that ends at this depth comes first in its range, and uniqueness
      // allows only one. Stepping lo past it keeps keys[i][depth] below within bounds.
      if (lo < hi && keys[lo].size() == depth) nodes_[node].value = values[lo++];
      const auto first = static_cast<std::uint32_t>(nodes_.size());
      for (std::size_t i = lo; i < hi;) {
        const char b = keys[i][depth];
        std::size_t j = i + 1;
        while (j < hi && keys[j][depth] == b) ++j;
        // nodes_.size() is read before the child is pushed, so it is the index the child is about
        // to get.
        todo.push_back({nodes_.size(), i, j, depth + 1});
        Node child;
        child.byte = static_cast<unsigned char>(b);
        nodes_.push_back(child);
        i = j;
      }
      // A leaf gets a count of 0, so its first is never followed.
      nodes_[node].first = first;
      nodes_[node].count = static_cast<std::uint32_t>(nodes_.size() - first);
    }
    // The first byte is looked up directly in this table instead of by binary search, as every
    // walk starts there; -1 means no key begins with that byte.
    root_.fill(-1);
    const Node& root = nodes_[0];
    for (std::uint32_t i = 0; i < root.count; ++i) {
      root_[nodes_[root.first + i].byte] = static_cast<std::int32_t>(root.first + i);
    }
  }

  // Calls f(length, value) for every key that prefixes `s`, shortest first.
  template <class F>
  void prefixes(std::string_view s, F&& f) const {
    if (s.empty()) return;
    std::int32_t n = root_[static_cast<unsigned char>(s[0])];
    std::size_t depth = 1;
    while (n >= 0) {
      const Node& node = nodes_[static_cast<std::size_t>(n)];
      // A negative value marks a node that is only a step towards longer keys; ids are vocabulary
      // positions and so never negative.
      if (node.value >= 0) f(depth, node.value);
      if (depth == s.size() || node.count == 0) return;
      n = child(node, static_cast<unsigned char>(s[depth]));
      ++depth;
    }
  }

 private:
  struct Node {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::int64_t value = -1;
    unsigned char byte = 0;
  };

  // Binary search works because string_view orders chars as unsigned bytes, the same order in
  // which build lays out the children and this comparison reads them.
  std::int32_t child(const Node& node, unsigned char b) const {
    const auto begin = nodes_.begin() + node.first;
    const auto end = begin + node.count;
    const auto it =
        std::lower_bound(begin, end, b, [](const Node& x, unsigned char v) { return x.byte < v; });
    if (it == end || it->byte != b) return -1;
    return static_cast<std::int32_t>(it - nodes_.begin());
  }

  std::vector<Node> nodes_;
  std::array<std::int32_t, 256> root_{};
};

class Unigram final : public Model {
 public:
  // A piece's id is its position in the vocabulary, so pieces_ must keep its order: scores are
  // read from it by id.
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::int64_t> unk_id,
          bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    ids_.reserve(pieces_.size());
    min_score_ = std::numeric_limits<double>::max();
    std::vector<std::pair<std::string_view, std::int64_t>> sorted;
    sorted.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const auto id = static_cast<std::int64_t>(i);
      ids_.insert_or_assign(pieces_[i].first, id);
      min_score_ = std::min(min_score_, pieces_[i].second);
      // An empty piece keeps its id and counts towards the minimum score, but it can match no text
      // and stays out of the trie.
      if (!pieces_[i].first.empty()) sorted.emplace_back(pieces_[i].first, id);
    }
    std::sort(sorted.begin(), sorted.end());
    // A piece listed twice keeps its last id, as in the id map.
    std::vector<std::string_view> keys;
    std::vector<std::int64_t> values;
    keys.reserve(sorted.size());
    values.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // Pairs sort by piece and then by id, so of a piece with ids 3 and 7 the entry with 3 is
      // skipped and 7 is kept.
      if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
      keys.push_back(sorted[i].first);
      values.push_back(sorted[i].second);
    }
    trie_.build(keys, values);
  }

  // Needs valid UTF-8, as it steps by the length each lead byte announces. best[i] holds the
  // top-scoring way to split the first i bytes. With "a" at -1, "b" at -2 and "ab" at -2.5,
  // best[2] is first set to -2.5 by "ab"; "a" then "b" gives -3 and loses.
  Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    if (word.empty()) return {};
    struct Best {
      std::int64_t id = 0;
      double score = 0;
      // Stays -1 until some piece ends at this position.
      std::int64_t starts_at = -1;
    };
    // Ten below the worst piece: with a minimum of -12 an unknown character costs -22.
    const double unk_score = min_score_ - 10.0;
    std::vector<Best> best(word.size() + 1);
    std::size_t starts_at = 0;
    while (starts_at < word.size()) {
      const double here = best[starts_at].score;
      const std::size_t mblen = char_len(static_cast<unsigned char>(word[starts_at]));
      bool has_single = false;
      trie_.prefixes(word.substr(starts_at), [&](std::size_t len, std::int64_t id) {
        Best& target = best[starts_at + len];
        const double candidate = pieces_[static_cast<std::size_t>(id)].second + here;
        // The strict comparison keeps the earlier find on a tie, which is the one with the longer
        // last piece.
        if (target.starts_at < 0 || candidate > target.score) {
          target.score = candidate;
          target.starts_at = static_cast<std::int64_t>(starts_at);
          target.id = id;
        }
        if (len == mblen) has_single = true;
      });
      // Without a piece for exactly this character, an unknown one is offered. This way the next
      // character boundary is always reached, and the scan never continues from an unset entry.
      if (!has_single) {
        Best& target = best[starts_at + mblen];
        const double candidate = unk_score + here;
        if (target.starts_at < 0 || candidate > target.score) {
          // A missing unknown id matters only if the unknown step would win; a longer piece that
          // already reaches this boundary with a score at least as good avoids the error.
          if (!unk_id_) {
            return fail("Unigram error: Encountered an unknown token but `unk_id` is missing");
          }
          target.score = candidate;
          target.starts_at = static_cast<std::int64_t>(starts_at);
          target.id = *unk_id_;
        }
      }
      starts_at += mblen;
    }
    // Walk back; neighbouring unknown pieces fuse into one.
    struct Piece {
      std::size_t begin, end;
      std::int64_t id;  // -1: a fused unknown run, looked up again
    };
    std::vector<Piece> pieces;
    std::size_t ends_at = word.size();
    std::size_t fused_begin = 0, fused_end = 0;
    bool fusing = false;
    // Each starts_at lies before its own end, so the walk must arrive at 0.
    while (ends_at > 0) {
      const Best& node = best[ends_at];
      const auto begin = static_cast<std::size_t>(node.starts_at);
      if (unk_id_ && node.id == *unk_id_) {
        // The walk goes right to left: the end is fixed by the first unknown met, while the
        // beginning moves left with each further one.
        if (!fusing) fused_end = ends_at;
        fusing = true;
        fused_begin = begin;
      } else {
        if (fusing) pieces.push_back({fused_begin, fused_end, -1});
        fusing = false;
        pieces.push_back({begin, ends_at, node.id});
      }
      ends_at = begin;
    }
    // Flushes a run that reaches the start of the word, which no known piece closed inside the
    // loop.
    if (fusing) pieces.push_back({fused_begin, fused_end, -1});
    // The pieces were collected last to first, so reading them backwards restores text order.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      if (it->id >= 0) {
        ids.push_back(it->id);
        continue;
      }
      const std::string_view piece = word.substr(it->begin, it->end - it->begin);
      if (const auto found = ids_.find(piece); found != ids_.end()) {
        ids.push_back(found->second);
        continue;
      }
      // Falls through to a single unknown id for the whole run when any of its bytes lacks a
      // token.
      if (byte_fallback_ && push_bytes(piece, ids)) continue;
      if (!unk_id_) {
        return fail("Unigram error: Encountered an unknown token but `unk_id` is missing");
      }
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    const auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  // All or nothing: if one byte has no token, ids is cut back to its earlier length. The byte 0xE2
  // splits into 14 and 2 and is looked up as "<0xE2>".
  bool push_bytes(std::string_view piece, std::vector<std::int64_t>& ids) const {
    static const char* hex = "0123456789ABCDEF";
    const std::size_t first = ids.size();
    for (const char c : piece) {
      const auto b = static_cast<unsigned char>(c);
      const char name[7] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>', 0};
      const auto it = ids_.find(std::string_view(name, 6));
      if (it == ids_.end()) {
        ids.resize(first);
        return false;
      }
      ids.push_back(it->second);
    }
    return true;
  }

  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  std::optional<std::int64_t> unk_id_;
  bool byte_fallback_;
  double min_score_;
  PieceTrie trie_;
};

}  // namespace

// Checks the whole spec before building, so the constructor can rely on well-formed pieces and an
// unknown id within range.
Result<std::unique_ptr<Model>> make_unigram(const json& spec) {
  const std::string owner = "Unigram";
  const auto v = spec.find("vocab");
  if (v == spec.end() || !v->is_array()) return fail(owner + ": \"vocab\" must be an array");
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(v->size());
  for (const auto& entry : *v) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return fail(owner + ": every vocabulary entry must be [piece, score]");
    }
    pieces.emplace_back(entry[0].get<std::string>(), entry[1].get<double>());
  }
  std::optional<std::int64_t> unk_id;
  // An absent or null "unk_id" both mean that there is no unknown token.
  if (auto it = spec.find("unk_id"); it != spec.end() && !it->is_null()) {
    if (!it->is_number_unsigned())
      return fail(owner + ": \"unk_id\" must be a non-negative integer");
    const auto id = it->get<std::uint64_t>();
    if (pieces.empty()) return fail("Unigram error: Vocabulary is empty but `unk_id` is set");
    // With 100 pieces the valid ids are 0 to 99; the check also makes the cast to a signed id
    // lossless.
    if (id >= pieces.size()) return fail("Unigram error: `unk_id` is larger than vocabulary size");
    unk_id = static_cast<std::int64_t>(id);
  }
  auto fallback = get_bool(spec, "byte_fallback", false, owner);
  if (!fallback) return fallback.take_error();
  return std::unique_ptr<Model>(std::make_unique<Unigram>(std::move(pieces), unk_id, *fallback));
}

}  // namespace vell::tok
