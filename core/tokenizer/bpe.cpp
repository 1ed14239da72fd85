// Byte-pair encoding: a word starts as characters and the pair of lowest merge
// rank is merged until no listed pair is left.
#include <queue>

#include "core/tokenizer/json_util.h"
#include "core/tokenizer/models.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

using nlohmann::json;

// rank is the position in the merge list, lower being applied earlier; new_id is the vocabulary id
// of the joined token.
struct MergeInfo {
  std::uint32_t rank;
  std::int64_t new_id;
};

// Puts a in the high half and b in the low half, so (1, 2) becomes 0x100000002 and differs from
// (2, 1). Keys are unique as long as both ids fit in 32 unsigned bits.
std::uint64_t pair_key(std::int64_t a, std::int64_t b) {
  return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
}

class Bpe final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(Vocab vocab, std::unordered_map<std::uint64_t, MergeInfo> merges, Options options)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), opt_(std::move(options)) {}

  // Looks up each character with its affixes, collects the ids in a local list, merges there and
  // appends the result. On failure ids is left as it was.
  Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    if (word.empty()) return {};
    // Only a whole-word hit ends here; a word not in the vocabulary is still split and merged
    // below.
    if (opt_.ignore_merges) {
      if (const auto it = vocab_.find(word); it != vocab_.end()) {
        ids.push_back(it->second);
        return {};
      }
    }
    std::vector<std::int64_t> symbols;
    symbols.reserve(word.size());
    // The unknown id is held back until the next character shows whether the run goes on, which is
    // what lets fuse_unk write one id for several characters.
    std::int64_t pending_unk = -1;  // an unknown run not yet written
    std::string s;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t begin = pos;
      pos += char_len(static_cast<unsigned char>(word[pos]));
      s.clear();
      // The prefix goes on every character but the first and the suffix on the last. With prefix
      // "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>"; a one-character
      // word gets the suffix only.
      if (begin > 0 && opt_.prefix) s += *opt_.prefix;
      s.append(word, begin, pos - begin);
      if (pos >= word.size() && opt_.suffix) s += *opt_.suffix;
      if (const auto it = vocab_.find(std::string_view(s)); it != vocab_.end()) {
        if (pending_unk >= 0) symbols.push_back(pending_unk);
        pending_unk = -1;
        symbols.push_back(it->second);
        continue;
      }
      // Byte tokens are tried before the unknown token, and on s with its affixes, so those are
      // spelled out in bytes too.
      if (opt_.byte_fallback && push_bytes(s, symbols)) continue;
      if (opt_.unk) {
        const auto unk = vocab_.find(std::string_view(*opt_.unk));
        if (unk == vocab_.end()) {
          return fail("BPE error: Unk token `" + *opt_.unk + "` not found in the vocabulary");
        }
        // For two unknown characters in a row, the second writes the first one's id when fusing is
        // off, giving two ids in the end; with fusing on, nothing is written and one remains.
        if (pending_unk >= 0 && !opt_.fuse_unk) symbols.push_back(pending_unk);
        if (pending_unk < 0 || !opt_.fuse_unk) pending_unk = unk->second;
      }
    }
    // A run that reaches the end of the word has no following character to write it out.
    if (pending_unk >= 0) symbols.push_back(pending_unk);
    merge_all(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    return {};
  }

  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Spells s as one token per byte, all or nothing: "é" (C3 A9) needs both "<0xC3>" and "<0xA9>".
  // If one is not in the vocabulary, the ids already added are taken back so the caller can fall
  // through to the unknown token.
  bool push_bytes(std::string_view s, std::vector<std::int64_t>& symbols) const {
    static const char* hex = "0123456789ABCDEF";
    const std::size_t first = symbols.size();
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      const char name[7] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>', 0};
      const auto it = vocab_.find(std::string_view(name, 6));
      if (it == vocab_.end()) {
        symbols.resize(first);
        return false;
      }
      symbols.push_back(it->second);
    }
    return true;
  }

  // The pointer leads into merges_, which no method changes after construction, so it stays valid
  // during a merge run.
  const MergeInfo* find_merge(std::int64_t a, std::int64_t b) const {
    const auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Keeps the symbols as a doubly linked list laid over an array and the possible merges in a
  // queue. A merge reuses the left symbol's slot and marks the right one dead, so positions in the
  // queue never shift and only the two new neighbour pairs need looking up.
  void merge_all(std::vector<std::int64_t>& ids) const {
    if (ids.size() < 2) return;
    struct Symbol {
      std::int64_t id;
      std::ptrdiff_t prev, next;
      bool alive;
    };
    struct Candidate {
      std::uint32_t rank;
      std::size_t pos;
      std::int64_t new_id;
      // priority_queue yields its largest element, so the comparison is reversed to make the
      // lowest rank come out on top.
      bool operator<(const Candidate& o) const {
        // Lowest rank first, then leftmost.
        if (rank != o.rank) return rank > o.rank;
        return pos > o.pos;
      }
    };
    const std::size_t n = ids.size();
    std::vector<Symbol> sym(n);
    for (std::size_t i = 0; i < n; ++i) {
      sym[i] = Symbol{ids[i], static_cast<std::ptrdiff_t>(i) - 1,
                      i + 1 < n ? static_cast<std::ptrdiff_t>(i + 1) : -1, true};
    }
    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (const MergeInfo* m = find_merge(ids[i], ids[i + 1])) {
        queue.push(Candidate{m->rank, i, m->new_id});
      }
    }
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& cur = sym[top.pos];
      // Queue entries are not removed when a merge overtakes them. This drops those whose left
      // symbol was absorbed or no longer has a right neighbour.
      if (!cur.alive || cur.next < 0) continue;
      const auto next_pos = static_cast<std::size_t>(cur.next);
      const Symbol right = sym[next_pos];
      // The pair at this position may have changed since the entry was queued, so it is looked up
      // again and must still give the same result.
      const MergeInfo* m = find_merge(cur.id, right.id);
      if (m == nullptr || m->new_id != top.new_id) continue;  // stale entry
      cur.id = top.new_id;
      cur.next = right.next;
      sym[next_pos].alive = false;
      // The symbol after the absorbed one must point back to the merged slot, or a later merge
      // there would look up a dead left neighbour.
      if (right.next >= 0) sym[static_cast<std::size_t>(right.next)].prev = top.pos;
      // With merges (a, b) rank 0, (ab, c) rank 1 and (b, c) rank 2, "abc" first merges slot 0
      // into "ab". The pair with "c" is then queued for slot 0 and merged, and the old (b, c)
      // entry for slot 1 is dropped as dead.
      if (cur.prev >= 0) {
        const auto prev = static_cast<std::size_t>(cur.prev);
        if (const MergeInfo* pm = find_merge(sym[prev].id, cur.id)) {
          queue.push(Candidate{pm->rank, prev, pm->new_id});
        }
      }
      if (cur.next >= 0) {
        if (const MergeInfo* nm = find_merge(cur.id, sym[static_cast<std::size_t>(cur.next)].id)) {
          queue.push(Candidate{nm->rank, top.pos, nm->new_id});
        }
      }
    }
    // Compacts in place: out never passes i, and array order is still text order because a merge
    // keeps the left slot.
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (sym[i].alive) ids[out++] = sym[i].id;
    }
    ids.resize(out);
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, MergeInfo> merges_;
  Options opt_;
};

// A missing key and an explicit null both give an empty optional; another type is an error, not a
// silent default.
Result<std::optional<std::string>> optional_string(const json& spec, const char* key) {
  const auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("BPE: \"") + key + "\" must be a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Turns the JSON description into a model, resolving every merge to ids here so that tokenize
// compares numbers only. The unknown token is not looked up at this point; tokenize reports it
// missing when a character first needs it.
Result<std::unique_ptr<Model>> make_bpe(const json& spec) {
  const std::string owner = "BPE";
  auto vocab = parse_vocab(spec.contains("vocab") ? spec["vocab"] : json(), owner);
  if (!vocab) return vocab.take_error();
  Bpe::Options opt;
  auto unk = optional_string(spec, "unk_token");
  auto prefix = optional_string(spec, "continuing_subword_prefix");
  auto suffix = optional_string(spec, "end_of_word_suffix");
  if (!unk) return unk.take_error();
  if (!prefix) return prefix.take_error();
  if (!suffix) return suffix.take_error();
  opt.unk = *unk;
  opt.prefix = *prefix;
  opt.suffix = *suffix;
  for (auto [key, field] :
       {std::pair{"fuse_unk", &opt.fuse_unk}, std::pair{"byte_fallback", &opt.byte_fallback},
        std::pair{"ignore_merges", &opt.ignore_merges}}) {
    auto b = get_bool(spec, key, false, owner);
    if (!b) return b.take_error();
    *field = *b;
  }
  if (auto it = spec.find("dropout"); it != spec.end() && !it->is_null()) {
    if (!it->is_number()) return fail("BPE: \"dropout\" must be a number or null");
    const double d = it->get<double>();
    if (d < 0.0 || d > 1.0) return fail("BPE: \"dropout\" must lie between 0 and 1");
    // Random merges would make vectors unrepeatable; inference keeps every merge.
  }
  const auto m = spec.find("merges");
  if (m == spec.end() || !m->is_array()) return fail("BPE: \"merges\" must be an array");
  const std::size_t prefix_len = opt.prefix ? opt.prefix->size() : 0;
  std::unordered_map<std::uint64_t, MergeInfo> merges;
  merges.reserve(m->size());
  std::uint32_t rank = 0;
  for (const auto& entry : *m) {
    std::string a, b;
    if (entry.is_string()) {
      const auto& line = entry.get_ref<const std::string&>();
      // Splits at the first space only, so further spaces stay in b: "x y z" gives "x" and "y z".
      const auto space = line.find(' ');
      if (space == std::string::npos) return fail("BPE: merge \"" + line + "\" is not a pair");
      a = line.substr(0, space);
      b = line.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() &&
               entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      return fail("BPE: every merge must be \"a b\" or [a, b]");
    }
    const auto ia = vocab->find(a);
    const auto ib = vocab->find(b);
    if (ia == vocab->end()) return fail("BPE: merge token `" + a + "` is not in the vocabulary");
    if (ib == vocab->end()) return fail("BPE: merge token `" + b + "` is not in the vocabulary");
    // Must come before the substr below, which throws when its start lies beyond the end of b.
    if (b.size() < prefix_len) return fail("BPE: merge token `" + b + "` lacks the prefix");
    // The right part loses its prefix when joined: with prefix "##", "un" and "##able" must be in
    // the vocabulary as "unable".
    const std::string joined = a + b.substr(prefix_len);
    const auto in = vocab->find(joined);
    if (in == vocab->end())
      return fail("BPE: merge token `" + joined + "` is not in the vocabulary");
    // A pair listed twice keeps its last rank and result. rank still counts each entry, so the
    // order of the others is unaffected.
    merges.insert_or_assign(pair_key(ia->second, ib->second), MergeInfo{rank, in->second});
    ++rank;
  }
  // vocab is moved only now because the merge loop above looks its tokens up in it.
  return std::unique_ptr<Model>(
      std::make_unique<Bpe>(std::move(*vocab), std::move(merges), std::move(opt)));
}

}  // namespace vell::tok
