/*
 * Cuts text at the added tokens in two passes. add_tokens assigns the ids and then has refresh
 * rebuild two byte tries, one for tokens matched in the raw text and one for tokens matched after
 * normalization. extract_and_normalize runs the raw trie first, normalizes the pieces left between
 * its matches and runs the second trie over those. A split with token -1 is ordinary text still to
 * be tokenized. Matched ids are looked up in map_r_ for their whitespace and whole-word flags, so
 * the tries and the maps must change together.
 */
#include "core/tokenizer/added_tokens.h"

#include <algorithm>

#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

// end must be above 0, or end - 1 would wrap round; the callers test for an empty range first.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = prev_char_start(s, s.size());
  return is_word_char(decode(s, pos));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  return is_word_char(decode(s, pos));
}

// Start of the whitespace run that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  // Returns s.size() when s does not end in whitespace, so a caller can use the result as a cut
  // position without a special case.
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(s, end);
    std::size_t pos = start;
    if (!is_whitespace(decode(s, pos))) break;
    end = start;
  }
  return end;
}

// Length of the whitespace run that starts `s`.
std::size_t leading_space_len(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_whitespace(decode(s, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

void AddedVocabulary::Matcher::build(const std::vector<std::string>& patterns,
                                     std::vector<std::int64_t> pattern_ids) {
  // Node 0 is the root and exists even without patterns, so longest_at can start there on an empty
  // set.
  nodes.assign(1, Node{});
  ids = std::move(pattern_ids);
  // first marks the bytes that begin some pattern, which lets find_matches skip other positions
  // without a hash lookup.
  first.fill(false);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string& pat = patterns[p];
    if (pat.empty()) continue;  // an empty pattern never yields a piece
    first[static_cast<unsigned char>(pat[0])] = true;
    std::uint32_t n = 0;
    for (const char c : pat) {
      const auto b = static_cast<unsigned char>(c);
      const auto it = nodes[n].next.find(b);
      if (it != nodes[n].next.end()) {
        n = it->second;
      } else {
        // Nodes refer to each other by index because emplace_back may move the whole vector.
        const auto child = static_cast<std::uint32_t>(nodes.size());
        nodes[n].next.emplace(b, child);
        nodes.emplace_back();
        n = child;
      }
    }
    // With equal patterns the first one wins.
    if (nodes[n].pattern < 0) nodes[n].pattern = static_cast<std::int64_t>(p);
  }
}

std::pair<std::size_t, std::int64_t> AddedVocabulary::Matcher::longest_at(std::string_view s,
                                                                          std::size_t at) const {
  // Keeps the last complete pattern passed while walking on for a longer one. With patterns "ab"
  // and "abcd", the text "abcx" reaches the node for "abc", fails on "x" and returns length 2.
  std::pair<std::size_t, std::int64_t> best{0, -1};
  std::uint32_t n = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const auto it = nodes[n].next.find(static_cast<unsigned char>(s[i]));
    if (it == nodes[n].next.end()) break;
    n = it->second;
    if (nodes[n].pattern >= 0) best = {i + 1 - at, ids[static_cast<std::size_t>(nodes[n].pattern)]};
  }
  return best;
}

std::optional<std::int64_t> AddedVocabulary::token_to_id(std::string_view content,
                                                         const Model& model) const {
  // The added map is asked first, so its entry takes precedence over the model's for the same
  // text.
  if (const auto it = map_.find(std::string(content)); it != map_.end()) return it->second;
  return model.token_to_id(content);
}

void AddedVocabulary::add_tokens(const std::vector<AddedToken>& tokens, const Model& model,
                                 const Normalizer* normalizer) {
  // Specials get a pass of their own so that special_set_ already holds those listed later in the
  // batch when the next loop decides what goes into added_.
  for (const AddedToken& t : tokens) {
    if (t.special && !t.content.empty() && !special_set_.count(t.content)) {
      special_.push_back(t);
      special_set_.insert(t.content);
    }
  }
  for (const AddedToken& t : tokens) {
    if (t.content.empty()) continue;
    // Compares the flags as well as the text: a token that differs only in a flag carries on,
    // keeps its id through token_to_id and overwrites its map_r_ entry.
    const bool known = std::any_of(map_r_.begin(), map_r_.end(),
                                   [&](const auto& entry) { return entry.second == t; });
    if (known) continue;
    std::int64_t id;
    if (const auto existing = token_to_id(t.content, model)) {
      id = *existing;
    } else {
      const auto vocab = static_cast<std::int64_t>(model.vocab_size());
      std::int64_t max = -1;
      for (const auto& entry : map_) max = std::max(max, entry.second);
      // With a vocabulary of 100, the first new token gets 100 and the next 101. If the map holds
      // only ids below 100, taken over from the model, the result is still 100. With an empty
      // vocabulary numbering simply continues after the highest added id.
      id = max < 0 ? vocab : (max >= vocab || vocab == 0 ? max + 1 : vocab);
    }
    map_[t.content] = id;
    map_r_[id] = t;
    if (!special_set_.count(t.content)) added_.push_back(t);
  }
  refresh(model, normalizer);
}

void AddedVocabulary::refresh(const Model& model, const Normalizer* normalizer) {
  std::vector<std::string> plain, normalized;
  std::vector<std::int64_t> plain_ids, normalized_ids;
  auto take = [&](const AddedToken& t) {
    const auto id = token_to_id(t.content, model);
    if (!id) return;
    if (t.normalized) {
      std::string content = t.content;
      // The pattern goes through the same normalizer as the text it is sought in; otherwise a
      // lowercasing normalizer, say, would keep an uppercase token from matching.
      if (normalizer != nullptr) normalizer->normalize(content);
      normalized.push_back(std::move(content));
      normalized_ids.push_back(*id);
    } else {
      plain.push_back(t.content);
      plain_ids.push_back(*id);
    }
  };
  // Specials go first because the matcher keeps the earlier of two equal patterns.
  for (const AddedToken& t : special_) take(t);
  for (const AddedToken& t : added_) take(t);
  plain_.build(plain, std::move(plain_ids));
  normalized_.build(normalized, std::move(normalized_ids));
}

void AddedVocabulary::find_matches(const std::string& text, const Matcher& matcher, bool at_origin,
                                   std::vector<Split>& out) const {
  auto push = [&](std::size_t begin, std::size_t end, std::int64_t id) {
    if (begin >= end) return;
    // Only a piece at offset 0 of a text that itself starts the input is marked as being at the
    // origin.
    out.push_back(Split{text.substr(begin, end - begin), id, at_origin && begin == 0});
  };
  // start_offset is the end of the last token written, at the scan position; the text between them
  // has not been emitted yet.
  std::size_t start_offset = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!matcher.first[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    const auto [len, id] = matcher.longest_at(text, at);
    if (len == 0) {
      ++at;
      continue;
    }
    std::size_t start = at;
    std::size_t stop = at + len;
    // Moves on before the whole-word test, so a rejected match is stepped over as a unit.
    // start_offset stays put, which leaves its text in the surrounding ordinary piece.
    at = stop;
    const AddedToken& token = map_r_.at(id);
    if (token.single_word) {
      const bool start_space =
          start == 0 || !ends_with_word(std::string_view(text).substr(0, start));
      const bool stop_space =
          stop == text.size() || !starts_with_word(std::string_view(text).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (token.lstrip) {
      // The lower limit keeps whitespace already taken by the previous token's rstrip from being
      // emitted twice.
      start = std::max(trailing_space_start(std::string_view(text).substr(0, start)), start_offset);
    }
    if (token.rstrip) stop += leading_space_len(std::string_view(text).substr(stop));
    if (start_offset < start) push(start_offset, start, -1);
    push(start, stop, id);
    start_offset = stop;
  }
  if (start_offset < text.size()) push(start_offset, text.size(), -1);
}

void AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer,
                                            std::vector<Split>& out) const {
  std::vector<Split> first;
  find_matches(std::string(text), plain_, true, first);
  for (Split& s : first) {
    // Tokens found in the raw text pass through as they are, so the normalizer never alters them.
    if (s.token >= 0) {
      out.push_back(std::move(s));
      continue;
    }
    if (normalizer != nullptr) normalizer->normalize(s.text);
    // Passing on at_origin keeps a later piece, which also starts at offset 0 of its own string,
    // from counting as the start of the input.
    find_matches(s.text, normalized_, s.at_origin, out);
  }
}

}  // namespace vell::tok
