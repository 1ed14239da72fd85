// The client of the OpenAI-compatible chat-completions server (Ollama or any
// other): one whole answer, or one answer streamed piece by piece.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace vell {

enum class Role { System, User, Assistant };

struct ChatMessage {
  std::string content;
  Role role = Role::User;
  bool operator==(const ChatMessage&) const = default;
};

// {"role": ..., "content": ...}, nothing else.
nlohmann::ordered_json to_request_message(const ChatMessage& message);

// How a rate-limited request (429 that is not "insufficient_quota") is sent
// again. The clock, the sleep and the random source can be replaced so that
// the schedule can be checked without waiting.
struct RetryPolicy {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds initial_interval{500};
  double multiplier = 1.5;
  double randomization_factor = 0.5;  // each wait is interval * (1 +- this)
  std::chrono::milliseconds max_interval{60'000};
  std::chrono::milliseconds max_elapsed{900'000};  // no attempt starts later than this

  std::function<Clock::time_point()> now;               // empty: Clock::now
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: std::this_thread::sleep_for
  std::function<double()> random;                       // in [0, 1); empty: per-request engine
};

// The waits of one request; the clock starts at construction (the first attempt).
class Backoff {
 public:
  explicit Backoff(RetryPolicy policy);

  // The wait before the next attempt, or nothing when that attempt would start
  // after max_elapsed.
  std::optional<std::chrono::nanoseconds> next_wait();

 private:
  RetryPolicy policy_;
  RetryPolicy::Clock::time_point start_;
  double interval_ns_;
  std::mt19937_64 engine_;  // used when the policy brings no random source
};

using TokenCallback = std::function<void(const std::string&)>;

class LlmClient {
 public:
  // Builds the HTTP client; sends nothing and validates nothing (a bad
  // base_url fails at the first request).
  static Result<LlmClient> create(LlmConfig config, RetryPolicy retry = {});

  // One request, the whole answer: the first choice's message content. A stop
  // requested meanwhile ends the request (and any wait before a retry) at once
  // and fails it.
  Result<std::string> complete(const std::vector<ChatMessage>& messages, float temperature,
                               std::stop_token stop = {}) const;

  // One streamed request. `on_token` gets every content piece on the calling
  // thread, in arrival order; the result is all pieces joined. A stop requested
  // meanwhile ends the request at once; the result is then the pieces handed to
  // `on_token` so far.
  Result<std::string> chat_stream(const std::vector<ChatMessage>& messages, float temperature,
                                  const TokenCallback& on_token, std::stop_token stop = {}) const;

  const LlmConfig& config() const { return config_; }

  struct Client;  // the HTTP side, shared by copies

 private:
  LlmClient(LlmConfig config, std::shared_ptr<const Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  LlmConfig config_;
  std::shared_ptr<const Client> client_;
};

// The wire format, as pure functions (also used by tests and the fuzz target).
namespace llm_wire {

// The shortest decimal that reads back to the same float ("0.7", not 0.699999988...).
std::string format_float(float value);

// The request body: no white space; messages, model, stream (only when
// streaming), temperature.
std::string request_body(const std::vector<ChatMessage>& messages, std::string_view model,
                         bool stream, float temperature);

// A chat-completion response: the first choice's content, nothing when the
// choices are empty or that content is null or absent. The error is the cause
// text ("failed to deserialize api response: ...").
Result<std::optional<std::string>> parse_completion(std::string_view body);

// A chat-completion chunk of a stream: the first choice's delta content, or
// nothing when the chunk carries none.
Result<std::optional<std::string>> parse_chunk(std::string_view data);

// The API's error object, rendered "type: message (param: p) (code: c)"; the
// type alone is returned in `type`.
struct ApiError {
  std::optional<std::string> type;
  std::string text;
};
Result<ApiError> parse_api_error(std::string_view body);

}  // namespace llm_wire

}  // namespace vell
