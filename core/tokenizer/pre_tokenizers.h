// Pre-tokenizers of the tokenizer.json format: they cut the normalized pieces
// into the words the model sees.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/tokenizer/splits.h"

namespace vell::tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
};

// Builds the pre-tokenizer a tokenizer file describes; null gives nullptr.
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& spec);

// The printable character GPT-2's byte-level alphabet gives each byte.
const std::string& byte_level_char(unsigned char byte);

}  // namespace vell::tok
