// A runner for the tokenizer.json format: normalizer, pre-tokenizer, model and
// post-processor as the file describes them, with the embedder's truncation and
// padding rules taken from the companion files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vell {

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
};

// A padded batch laid out row-major as [rows x length], ready to be model inputs.
struct EncodedBatch {
  std::size_t rows = 0;
  std::size_t length = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
 public:
  // The tokenizer file alone, with its own truncation and padding (if any).
  static Result<Tokenizer> from_json(std::string_view tokenizer_json);

  // The tokenizer file with the special tokens of special_tokens_map.json added,
  // truncation to min(512, model_max_length) and batch-longest padding with the
  // pad id of config.json and the pad token of tokenizer_config.json. Refuses a
  // tokenizer_config.json without a numeric "model_max_length" or a string
  // "pad_token", a special token object without "content" or one of its four
  // flags, and a length limit too small for the post-processor's special tokens.
  // A JSON file that does not parse is named in the message.
  static Result<Tokenizer> load(std::string_view tokenizer_json, std::string_view config_json,
                                std::string_view special_tokens_map_json,
                                std::string_view tokenizer_config_json);

  // Text that is not valid UTF-8 is read with U+FFFD for the bad bytes. Fails only
  // when the model cannot encode a word (no unknown token in its vocabulary).
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;

  // Special tokens added, truncated and padded to the longest row of the batch.
  Result<EncodedBatch> encode_batch(std::span<const std::string> texts) const;

  struct Impl;  // the pipeline; defined in tokenizer.cpp

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // immutable after loading: safe to share across threads
};

}  // namespace vell
