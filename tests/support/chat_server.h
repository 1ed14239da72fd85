// A scripted OpenAI-compatible chat-completions server on 127.0.0.1 for tests
// and benchmarks: it answers with the replies queued for it, in order, and
// records every request it receives.
//
//   ChatServer server;                        // 127.0.0.1, ephemeral port
//   server.push(completion_reply("Hi"));      // answers the next request
//   server.push(stream_reply({"He", "llo"}));  // then a streamed answer
//   LlmConfig config{server.url("/v1"), "model", "key"};
//   ... server.requests()[0].body, .path, .header("authorization") ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target without its query, as sent
  // Names as they came on the wire (case kept); sorted case-insensitively.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = -1;  // tells connections apart

  // First value of a header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  // nullopt: no header when the body is empty; with a body the header is sent
  // empty (the server library would otherwise name text/plain).
  std::optional<std::string> content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::vector<std::string> pieces;  // the body, written and flushed piece by piece
  // Chunked transfer: each piece is one chunk. Otherwise the pieces are joined
  // and sent with a Content-Length.
  bool chunked = false;
  // Chunked only: after the pieces, drop the connection without the final
  // chunk (a broken transfer) instead of ending the body properly.
  bool drop_connection = false;
  std::chrono::milliseconds pause{0};  // before each piece after the first
};

// Bodies of the API.
std::string completion_json(std::optional<std::string_view> content,
                            std::string_view model = "test-model");
std::string chunk_json(std::optional<std::string_view> content,
                       std::optional<std::string_view> finish_reason = std::nullopt);
std::string error_json(std::string_view type, std::string_view message);
// "data: {data}\n\n"
std::string sse(std::string_view data);

// Replies.
Reply json_reply(std::string body, int status = 200);
Reply completion_reply(std::string_view content);
Reply error_reply(int status, std::string_view type, std::string_view message);
// An event stream: a role-only chunk, one chunk per content piece, a closing
// chunk with a finish reason, then "[DONE]" when `done`; one event per piece.
Reply stream_reply(const std::vector<std::string>& contents, bool done = true);
// Raw event-stream pieces as given, chunked, content type text/event-stream.
Reply raw_stream_reply(std::vector<std::string> pieces);

class ChatServer {
 public:
  ChatServer();  // listening on an ephemeral port when it returns
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/v1") const;

  // Replies are used once each, in order; when none is queued the fallback
  // answers (initially a 500 error object).
  void push(Reply reply);
  void set_fallback(Reply reply);
  // Computes the reply from the request instead (takes precedence).
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vell::testing
