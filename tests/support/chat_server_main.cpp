// The scripted chat server as a process, for tests that drive the real
// application from outside (the window tests under tests/e2e).
//
//   test_chat_server --port-file F [--burst N]
//
// It writes its port to F and serves until it is killed. Streamed answers
// follow the last user message: one containing FAIL gets a server error, SLOW
// a stream of 40 pieces 250 ms apart, BURST a stream of N pieces ("t0", "t1",
// ...; default 10000), anything else "Hello", ", ", "world". Title and summary
// requests get "テスト" and "short summary".
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/chat_server.h"

using vell::testing::RecordedRequest;
using vell::testing::Reply;

namespace {

std::string last_user_message(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.contains("messages") || !json["messages"].is_array()) return {};
  std::string last;
  for (const auto& m : json["messages"]) {
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") &&
        m["content"].is_string())
      last = m["content"].get<std::string>();
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  int burst = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port-file") {
      port_file = argv[i + 1];
    } else if (flag == "--burst") {
      burst = std::atoi(argv[i + 1]);
    }
  }
  if (port_file.empty()) {
    std::cerr << "usage: test_chat_server --port-file F [--burst N]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  vell::testing::ChatServer server;
  server.set_handler([burst](const RecordedRequest& r) -> Reply {
    const bool stream = r.body.find("\"stream\":true") != std::string::npos;
    if (!stream) {
      if (r.body.find("会話タイトル") != std::string::npos)
        return vell::testing::completion_reply("テスト");
      if (r.body.find("要約") != std::string::npos)
        return vell::testing::completion_reply("short summary");
      return vell::testing::completion_reply("plain answer");
    }
    const std::string message = last_user_message(r.body);
    if (message.find("FAIL") != std::string::npos)
      return vell::testing::error_reply(500, "server_error", "scripted failure");
    if (message.find("SLOW") != std::string::npos) {
      std::vector<std::string> pieces;
      for (int i = 0; i < 40; ++i) pieces.push_back("slow" + std::to_string(i) + " ");
      Reply reply = vell::testing::stream_reply(pieces);
      reply.pause = std::chrono::milliseconds(250);
      return reply;
    }
    if (message.find("BURST") != std::string::npos) {
      std::vector<std::string> pieces;
      pieces.reserve(static_cast<std::size_t>(burst));
      for (int i = 0; i < burst; ++i) pieces.push_back("t" + std::to_string(i));
      return vell::testing::stream_reply(pieces);
    }
    return vell::testing::stream_reply({"Hello", ", ", "world"});
  });

  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << server.port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  for (;;) pause();
}
