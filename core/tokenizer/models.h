// Models of the tokenizer.json format: they turn one pre-tokenized word into
// vocabulary ids.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace vell::tok {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word`; fails when the word cannot be encoded (no unknown token).
  virtual Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const = 0;
  virtual std::optional<std::int64_t> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

Result<std::unique_ptr<Model>> make_model(const nlohmann::json& spec);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

// A {"token": id} object.
Result<Vocab> parse_vocab(const nlohmann::json& spec, const std::string& owner);

Result<std::unique_ptr<Model>> make_unigram(const nlohmann::json& spec);
Result<std::unique_ptr<Model>> make_bpe(const nlohmann::json& spec);

}  // namespace vell::tok
