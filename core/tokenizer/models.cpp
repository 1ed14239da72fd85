/*
 * Builds a vocabulary model from the JSON of a tokenizer file and uses it to map words to ids.
 * make_model picks the type, and the make_ function for it checks the fields and moves them into
 * the model. WordPiece and WordLevel are implemented here; they do not change after construction
 * and append to a list of ids owned by the caller. Both look up the unknown token only when a word
 * needs it, so a vocabulary without one loads and fails later, in tokenize.
 */
#include "core/tokenizer/models.h"

#include "core/tokenizer/json_util.h"
#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

using nlohmann::json;

std::optional<std::int64_t> find_id(const Vocab& vocab, std::string_view token) {
  // Vocab has a transparent hash and equality, so the view is looked up without building a
  // std::string.
  const auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

// Greedy longest-match-first sub-words, as BERT does.
class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  // Takes the longest vocabulary entry at each position, and every piece after the first is looked
  // up with prefix_ in front. With "un" = 1 and "##able" = 2, "unable" shrinks from "unable" down
  // to "un", gives 1, then finds "##able" and gives 2. An empty word appends nothing.
  Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are left
    // out, so "é" counts as one.
    for (const char c : word) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > max_chars_) return push_unk(ids);
    // The caller's list may already hold ids of earlier words; this marks where this word's ids
    // begin, for the rollback below.
    const std::size_t first = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      // parse_vocab admits only ids from 0 to 0xFFFFFFFF, so -1 can stand for no match.
      std::int64_t found = -1;
      while (start < end) {
        const std::string_view piece = word.substr(start, end - start);
        // candidate lives outside the loops to reuse its buffer, since this lookup runs once for
        // each length tried.
        const Vocab::const_iterator it = [&] {
          if (start == 0) return vocab_.find(piece);
          candidate.assign(prefix_);
          candidate.append(piece);
          return vocab_.find(std::string_view(candidate));
        }();
        if (it != vocab_.end()) {
          found = it->second;
          break;
        }
        // Drop the last character.
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      // One position without a match makes the whole word unknown: pieces already appended are
      // removed, and a single unknown id takes their place.
      if (found < 0) {
        ids.resize(first);
        return push_unk(ids);
      }
      ids.push_back(found);
      // A match has at least one character, so start moves forward and the outer loop ends.
      start = end;
    }
    return {};
  }

  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Status push_unk(std::vector<std::int64_t>& ids) const {
    const auto id = find_id(vocab_, unk_);
    if (!id) return fail("WordPiece error: Missing " + unk_ + " token from the vocabulary");
    ids.push_back(*id);
    return {};
  }

  Vocab vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
};

class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::string unk) : vocab_(std::move(vocab)), unk_(std::move(unk)) {}

  Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    auto id = find_id(vocab_, word);
    // A word is matched whole or not at all; an empty word is looked up like any other and falls
    // back to the unknown token if absent.
    if (!id) id = find_id(vocab_, unk_);
    if (!id) return fail("WordLevel error: Missing " + unk_ + " token from the vocabulary");
    ids.push_back(*id);
    return {};
  }
  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::string unk_;
};

Result<std::unique_ptr<Model>> make_wordpiece(const json& spec) {
  const std::string owner = "WordPiece";
  // A const json object must not be indexed with a missing key, so an absent vocab becomes null,
  // which parse_vocab rejects.
  auto vocab = parse_vocab(spec.contains("vocab") ? spec["vocab"] : json(), owner);
  if (!vocab) return vocab.take_error();
  auto unk = get_string_or(spec, "unk_token", "[UNK]", owner);
  auto prefix = get_string_or(spec, "continuing_subword_prefix", "##", owner);
  if (!unk) return unk.take_error();
  if (!prefix) return prefix.take_error();
  std::size_t max_chars = 100;
  if (auto it = spec.find("max_input_chars_per_word"); it != spec.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so -1 and 100.0 both fail this test.
    if (!it->is_number_unsigned()) {
      return fail(owner + ": \"max_input_chars_per_word\" must be a non-negative integer");
    }
    max_chars = it->get<std::uint64_t>();
  }
  return std::unique_ptr<Model>(std::make_unique<WordPiece>(std::move(*vocab), std::move(*unk),
                                                            std::move(*prefix), max_chars));
}

Result<std::unique_ptr<Model>> make_wordlevel(const json& spec) {
  const std::string owner = "WordLevel";
  auto vocab = parse_vocab(spec.contains("vocab") ? spec["vocab"] : json(), owner);
  if (!vocab) return vocab.take_error();
  auto unk = get_string_or(spec, "unk_token", "<unk>", owner);
  if (!unk) return unk.take_error();
  return std::unique_ptr<Model>(std::make_unique<WordLevel>(std::move(*vocab), std::move(*unk)));
}

}  // namespace

Result<Vocab> parse_vocab(const json& spec, const std::string& owner) {
  if (!spec.is_object()) return fail(owner + ": \"vocab\" must be an object");
  Vocab vocab;
  vocab.reserve(spec.size());
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    // The type test must come first, as get would throw on a string. The upper bound keeps the id
    // within 32 bits, so the cast to a signed 64-bit value cannot turn it negative.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return fail(owner + ": the id of \"" + it.key() + "\" is not a valid id");
    }
    vocab.insert_or_assign(it.key(), static_cast<std::int64_t>(it->get<std::uint64_t>()));
  }
  return vocab;
}

Result<std::unique_ptr<Model>> make_model(const json& spec) {
  if (!spec.is_object()) return fail("the tokenizer file has no model");
  std::string type;
  // A stated type wins over any guess. Without one the tests run from the most telling field to
  // the least: merges, then a vocab given as an array, then the WordPiece settings, with WordLevel
  // for what is left.
  if (auto it = spec.find("type"); it != spec.end()) {
    if (!it->is_string()) return fail("model \"type\" must be a string");
    type = it->get<std::string>();
  } else if (spec.contains("merges")) {
    type = "BPE";
  } else if (spec.contains("vocab") && spec["vocab"].is_array()) {
    type = "Unigram";
  } else if (spec.contains("continuing_subword_prefix") ||
             spec.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "WordPiece") return make_wordpiece(spec);
  if (type == "WordLevel") return make_wordlevel(spec);
  if (type == "Unigram") return make_unigram(spec);
  if (type == "BPE") return make_bpe(spec);
  return fail("unsupported model type \"" + type + "\"");
}

}  // namespace vell::tok
