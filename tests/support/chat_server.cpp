/*
 * Runs a scripted HTTP server on a loopback port so that tests can exercise a chat client without
 * a real service. The builder functions make JSON bodies and event-stream pieces in the
 * chat-completion shape and wrap them in a Reply. A test queues replies or installs a handler; a
 * request arriving on a server thread is recorded, matched with a reply and passed to send, which
 * turns it into a plain or chunked response. The recorded requests and the script are shared
 * between the test's thread and the server's threads, so one mutex guards them.
 */
#include "tests/support/chat_server.h"

#include <httplib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace vell::testing {

namespace {

using ojson = nlohmann::ordered_json;

// The size check comes first because the loop indexes b by a's length. The casts matter because
// std::tolower is undefined for negative values, which a plain char above 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the first match in recorded order. An absent header gives nullopt, which differs from a
// header sent with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string completion_json(std::optional<std::string_view> content, std::string_view model) {
  ojson message = {{"role", "assistant"}};
  // No content is written as an explicit null, while an empty string stays "".
  message["content"] = content ? ojson(std::string(*content)) : ojson(nullptr);
  ojson body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", std::string(model)},
      {"choices", ojson::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  return body.dump();
}

std::string chunk_json(std::optional<std::string_view> content,
                       std::optional<std::string_view> finish_reason) {
  // Starting from an object makes a chunk without content carry {} as its delta; a
  // default-constructed value would be dumped as null.
  ojson delta = ojson::object();
  if (content) delta["content"] = std::string(*content);
  ojson choice = {{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = finish_reason ? ojson(std::string(*finish_reason)) : ojson(nullptr);
  ojson body = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "test-model"},
                {"choices", ojson::array({choice})}};
  return body.dump();
}

std::string error_json(std::string_view type, std::string_view message) {
  ojson body = {{"error",
                 {{"message", std::string(message)},
                  {"type", std::string(type)},
                  {"param", nullptr},
                  {"code", nullptr}}}};
  return body.dump();
}

// The blank line ends the event. Data must be a single line, which dump() without indentation
// ensures because it escapes newlines inside strings.
std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

Reply json_reply(std::string body, int status) {
  Reply r;
  r.status = status;
  r.pieces.push_back(std::move(body));
  return r;
}

Reply completion_reply(std::string_view content) { return json_reply(completion_json(content)); }

Reply error_reply(int status, std::string_view type, std::string_view message) {
  return json_reply(error_json(type, message), status);
}

Reply raw_stream_reply(std::vector<std::string> pieces) {
  Reply r;
  r.content_type = "text/event-stream";
  r.chunked = true;
  r.pieces = std::move(pieces);
  return r;
}

Reply stream_reply(const std::vector<std::string>& contents, bool done) {
  std::vector<std::string> pieces;
  // Three extra slots hold the role chunk, the "stop" chunk and [DONE]: two contents with done set
  // give five pieces.
  pieces.reserve(contents.size() + 3);
  // The opening chunk carries the role only.
  ojson opening = ojson::parse(chunk_json(std::nullopt));
  opening["choices"][0]["delta"]["role"] = "assistant";
  pieces.push_back(sse(opening.dump()));
  for (const std::string& c : contents) pieces.push_back(sse(chunk_json(c)));
  pieces.push_back(sse(chunk_json(std::nullopt, "stop")));
  if (done) pieces.push_back(sse("[DONE]"));
  return raw_stream_reply(std::move(pieces));
}

struct ChatServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::deque<Reply> queue;
  Reply fallback = error_reply(500, "server_error", "no scripted reply");
  std::function<Reply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they never came from the client.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(key, value);
    }

    Reply reply;
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is chosen, so a client that has its answer can already be found
      // in requests().
      recorded.push_back(rec);
      if (handler) {
        // The handler runs with the mutex held, so handler calls are serialized. It must not call
        // push(), requests() or other locking methods of the same server, as the mutex is not
        // recursive.
        reply = handler(rec);
      } else if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else {
        // Copied, not moved, so the fallback can answer any number of requests, whereas a queued
        // reply is used up.
        reply = fallback;
      }
    }
    send(std::move(reply), res);
  }

  static void send(Reply reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key, value);
    const std::string type = reply.content_type.value_or("");
    // httplib runs the content providers after send has returned, so the pieces need shared
    // ownership; copies of the lambda then share one vector.
    auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
    const auto pause = reply.pause;
    const bool drop = reply.drop_connection;

    auto write_all = [pieces, pause](httplib::DataSink& sink) {
      bool first = true;
      for (const std::string& p : *pieces) {
        // The pause falls between pieces: three pieces at 50 ms take about 100 ms. It precedes the
        // empty check, so an empty piece adds a delay without sending anything.
        if (!first && pause.count() > 0) std::this_thread::sleep_for(pause);
        first = false;
        if (p.empty()) continue;  // an empty chunk would end the body
        if (!sink.write(p.data(), p.size())) return false;
      }
      return true;
    };

    std::size_t length = 0;
    for (const std::string& p : *pieces) length += p.size();
    if (reply.chunked) {
      res.set_chunked_content_provider(type,
                                       [write_all, drop](std::size_t, httplib::DataSink& sink) {
                                         // Returning false without done() leaves out the closing
                                         // chunk, so the client sees the body break off after the
                                         // last piece.
                                         if (!write_all(sink) || drop) return false;
                                         sink.done();
                                         return true;
                                       });
    } else if (length > 0) {
      res.set_content_provider(
          length, type, [write_all](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Called again until the length is reached; one call writes it all.
            return offset == 0 && write_all(sink);
          });
    } else if (reply.content_type) {
      res.set_header("Content-Type", type);
    }
    if (!reply.content_type) {
      // set_header adds an entry instead of replacing one, so the old one is erased first.
      res.headers.erase("Content-Type");
      if (reply.chunked || length > 0) res.set_header("Content-Type", "");
    }
  }
};

ChatServer::ChatServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  const httplib::Server::Handler handler = handle;
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.set_tcp_nodelay(true);
  // Binding before the thread starts makes the port known to the constructor, and a failed bind
  // throws while there is no thread to join.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("test chat server: cannot bind 127.0.0.1");
  // The constructor then waits until the server is running, because stop() has no effect on a
  // server that has not started and the destructor's join would hang.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ChatServer::~ChatServer() {
  // stop() makes the listening call return so that join can finish; the thread uses Impl through a
  // raw pointer and must end before Impl is destroyed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ChatServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string ChatServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void ChatServer::push(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

void ChatServer::set_fallback(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

// A handler takes precedence and leaves the queue untouched; setting an empty function brings
// queue and fallback back into use.
void ChatServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Returns a copy taken under the lock, so the caller can walk it while more requests arrive.
std::vector<RecordedRequest> ChatServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t ChatServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

void ChatServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vell::testing
