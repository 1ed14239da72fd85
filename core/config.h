// The configuration file: its records, the parse and the joining of path values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vell {

struct VellConfig {
  std::string db_path;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_overlap = 0;
  std::uint64_t top_k = 0;
  float score_threshold = 0.0f;
};

struct EmbedderConfig {
  std::string model_type;
  std::string onnx_path;
  std::string tokenizer_path;
  std::string doc_prefix;
  std::string query_prefix;
  std::uint64_t embed_batch_size = 128;

  // A deep copy, taken before every model load (which consumes its copy).
  EmbedderConfig clone() const { return *this; }
};

struct LlmConfig {
  std::string base_url;
  std::string model;
  std::string api_key;
};

struct ConversationConfig {
  std::uint64_t max_history_turns = 0;
  std::uint64_t summary_keep_recent = 0;
  bool auto_save_summary = false;
  std::string summary_dir;
  std::string history_dir;
};

struct AppConfig {
  VellConfig vell;
  EmbedderConfig embedder;
  LlmConfig llm;
  ConversationConfig conversation;
};

// Parses the whole file text; the error carries the reader's message. Checks
// types only: values that fit their field type are all taken.
Result<AppConfig> parse_config(std::string_view text);

// The limits the chunker and the embedder need (chunk_size >= 1,
// chunk_overlap < chunk_size, embed_batch_size >= 1); checked when a
// configuration is loaded, after the parse.
Status check_config_limits(const AppConfig& config);

// Joins a path value onto the configuration file's directory (POSIX rules):
// an absolute value stays as written; bytes of the base that are not UTF-8
// become U+FFFD, so the result is always text.
std::string resolve_config_path(std::string_view base_dir, std::string_view value);

// The same joining by the rules of Windows paths; a pure function kept for
// configuration files written on Windows and tested on every host.
std::string resolve_config_path_windows(std::string_view base_dir, std::string_view value);

}  // namespace vell
