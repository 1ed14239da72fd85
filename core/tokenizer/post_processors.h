// Post-processors of the tokenizer.json format: the special tokens put around
// an encoded text, and its type ids.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/result.h"

namespace vell::tok {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens `process` adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& type_ids,
                       bool add_special_tokens) const = 0;
};

Result<std::unique_ptr<PostProcessor>> make_post_processor(const nlohmann::json& spec);

}  // namespace vell::tok
