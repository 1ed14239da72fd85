// Headless command driver: starts like the application, then serves the real
// dispatcher over standard input and output instead of a window.
//
// Input, one JSON object per line: {"id": <any>, "cmd": "<name>", "args": <any>}
// or {"quit": true}. Output, one JSON line per settled call ({"id", "ok"} or
// {"id", "err"}) and per event ({"event", "payload"}).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/task_runtime.h"

namespace {

using vell::Json;

class Output {
 public:
  void line(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class DriverEvents : public vell::EventSink {
 public:
  explicit DriverEvents(Output& out) : out_(out) {}
  void emit(std::string_view event, const std::string& payload_json) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = Json::parse(payload_json, nullptr, false);
    out_.line(line);
  }

 private:
  Output& out_;
};

}  // namespace

int main() {
  auto state = vell::AppState::start();
  if (!state) {
    vell::write_error_line(state.error());
    return 1;
  }

  Output out;
  DriverEvents events(out);
  vell::TaskRuntime tasks;
  const vell::CommandContext ctx{**state, events, tasks};

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json call = Json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_object()) {
      out.line(Json{{"id", nullptr}, {"err", "malformed call line"}});
      continue;
    }
    if (call.contains("quit") && call["quit"] == true) {
      // Like the tray's quit: stop the running tasks, save, then end at once.
      vell::stop_tasks_and_save(**state, tasks);
      std::fflush(stdout);
      std::_Exit(0);
    }
    Json id = call.contains("id") ? call["id"] : Json(nullptr);
    if (!call.contains("cmd") || !call["cmd"].is_string()) {
      out.line(Json{{"id", id}, {"err", "call line without a command name"}});
      continue;
    }
    Json args = call.contains("args") ? call["args"] : Json::object();
    vell::dispatch_command(ctx, call["cmd"].get<std::string>(), std::move(args),
                           [&out, id](vell::Result<Json> result) {
                             Json line = Json::object();
                             line["id"] = id;
                             if (result) {
                               line["ok"] = std::move(result).value();
                             } else {
                               line["err"] = result.error();
                             }
                             out.line(line);
                           });
  }
  tasks.wait_idle();
  // Like closing the window.
  vell::save_sessions_on_exit(**state);
  return 0;
}
