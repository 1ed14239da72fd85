// The dispatcher and the commands on open sessions and index statistics.
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/trash.h"
#include "core/history.h"

namespace vell {
namespace {

// Commands that run on a task. run_task_command tests for chat and query and treats any other name
// as ingest, so a name added here needs its own branch there.
constexpr std::array<std::string_view, 3> kTaskCommands = {"chat", "query", "ingest"};

template <class T>
Result<Json> to_json_result(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return Json(std::move(r).value());
}

// A success that carries no value resolves the page's call with JSON null.
Result<Json> null_result(Status s) {
  if (!s) return std::move(s).take_error();
  return Json(nullptr);
}

// Arguments are taken in table order; the first failure answers the call.
Result<Json> run_task_command(AppState& state, EventSink& events, const std::string& name,
                              const Json& args, const std::stop_token& ending) {
  if (name == "chat") {
    auto session_id = arg_string(args, name, "sessionId");
    if (!session_id) return std::move(session_id).take_error();
    auto message = arg_string(args, name, "message");
    if (!message) return std::move(message).take_error();
    auto use_vell = arg_bool(args, name, "useVell");
    if (!use_vell) return std::move(use_vell).take_error();
    return to_json_result(chat_command(state, events, *session_id, *message, *use_vell, ending));
  }
  if (name == "query") {
    auto text = arg_string(args, name, "text");
    if (!text) return std::move(text).take_error();
    auto use_vell = arg_bool(args, name, "useVell");
    if (!use_vell) return std::move(use_vell).take_error();
    return to_json_result(query_command(state, *text, *use_vell, ending));
  }
  auto path = arg_string(args, name, "path");
  if (!path) return std::move(path).take_error();
  auto extensions = arg_optional_string_list(args, name, "extensions");
  if (!extensions) return std::move(extensions).take_error();
  return ingest_command(state, *path, *extensions, {}, ending);
}

// Commands answered before dispatch_command returns. The last line of run_main_thread_command
// takes whatever is left as save_session, so a new name needs a branch before it.
constexpr std::array<std::string_view, 9> kMainThreadCommands = {
    "list_sessions", "get_messages", "delete_session",    "index_stats",      "reset_index",
    "load_history",  "save_session", "load_conversation", "save_all_sessions"};

Result<Json> run_main_thread_command(AppState& state, const std::string& name, const Json& args) {
  if (name == "list_sessions") return list_sessions(state);
  if (name == "index_stats") return index_stats(state);
  if (name == "reset_index") return null_result(reset_index(state));
  if (name == "load_history") return load_history(state);
  if (name == "save_all_sessions") return null_result(save_all_sessions(state));
  // The five commands above take no arguments. Reading sessionId any earlier would make them fail
  // with a missing key.
  auto session_id = arg_string(args, name, "sessionId");
  if (!session_id) return std::move(session_id).take_error();
  if (name == "get_messages") return get_messages(state, *session_id);
  if (name == "delete_session") return to_json_result(delete_session(state, *session_id));
  if (name == "load_conversation") return load_conversation(state, *session_id);
  return null_result(save_session(state, *session_id));
}

// An exception that escapes a body (a library's, or an allocation failure)
// must neither end the process nor leave the call unanswered: it becomes the
// call's failure text. The lock guards have released AppState on the way out.
template <class Body>
Result<Json> guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Sends the call down one of three paths: a spawned task, a direct run, or an immediate failure
// for an unknown name. Both runs go through guarded, and `respond` is called outside it, so an
// exception from the responder is not turned into a second answer.
void dispatch_command(const CommandContext& ctx, const std::string& name, Json args,
                      Responder respond) {
  if (one_of(kTaskCommands, name)) {
    // The task captures the referred objects and not `ctx`, which may be gone when it runs.
    // AppState and the event sink must therefore outlive the spawned tasks.
    AppState& state = ctx.state;
    EventSink& events = ctx.events;
    ctx.tasks.spawn([&state, &events, ending = ctx.tasks.stop_token(), name, args = std::move(args),
                     respond = std::move(respond)] {
      auto result = guarded([&] { return run_task_command(state, events, name, args, ending); });
      respond(std::move(result));
    });
    return;
  }
  if (!one_of(kMainThreadCommands, name)) {
    respond(fail("command " + name + " not found"));
    return;
  }
  auto result = guarded([&] { return run_main_thread_command(ctx.state, name, args); });
  respond(std::move(result));
}

// Copies the needed fields under the lock and builds the JSON after releasing it, which keeps the
// locked part short.
Json list_sessions(AppState& state) {
  struct Row {
    std::string session_id;
    std::optional<std::string> title;
    std::uint64_t turn_count;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(state.mutex);
    rows.reserve(state.sessions.size());
    for (const auto& [key, conversation] : state.sessions) {
      // A turn is counted by its question: messages with the roles user, assistant, user give 2.
      const auto turns = std::count_if(conversation.messages.begin(), conversation.messages.end(),
                                       [](const Message& m) { return m.role == "user"; });
      rows.push_back({conversation.id, conversation.title, static_cast<std::uint64_t>(turns)});
    }
  }
  Json out = Json::array();
  for (auto& row : rows) {
    Json obj = Json::object();
    obj["session_id"] = std::move(row.session_id);
    obj["title"] = row.title ? Json(std::move(*row.title)) : Json(nullptr);
    obj["turn_count"] = row.turn_count;
    out.push_back(std::move(obj));
  }
  return out;
}

// An id that is not open gives an empty array, not an error.
Json get_messages(AppState& state, const std::string& session_id) {
  std::vector<Message> messages;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.sessions.find(session_id);
    if (it != state.sessions.end()) messages = it->second.messages;
  }
  Json out = Json::array();
  for (const Message& m : messages) out.push_back(to_json(m));
  return out;
}

// Holds the lock from the first file to the final erase, so no turn can write its conversation
// back in between. Files go first, because only their removal can fail the call.
Result<bool> delete_session(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.mutex);
  bool removed = false;
  // An unusable history directory holds no file to remove.
  if (auto history = HistoryManager::create(state.config.conversation.history_dir)) {
    for (const auto& path : history->find_all(session_id)) {
      if (Status moved = move_to_trash(path); !moved)
        return fail("Failed to delete history file: " + moved.error());
      removed = true;
    }
  }
  auto [turn, end] = state.running_turns.equal_range(session_id);
  for (; turn != end; ++turn) {
    // chat_command reads this flag under the same lock, before it opens the session and before it
    // writes back.
    turn->second->deleted = true;
    // Callbacks registered on the turn's stop token run inside this call, on this thread, with
    // state.mutex held; they must not take that lock.
    turn->second->stop.request_stop();
  }
  // The erase has to stand on the left: with `removed` first, the short circuit would leave the
  // session open whenever a file had been moved.
  return state.sessions.erase(session_id) > 0 || removed;
}

// Counts the chunks of the store held in AppState by source type. With five chunks of type "a" and
// two of type "b", by_source_type is [["a",5],["b",2]] and total_chunks is 7.
Json index_stats(AppState& state) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::size_t total = 0;
  {
    std::lock_guard lock(state.mutex);
    std::unordered_map<std::string, std::uint64_t> by_type;
    for (const Chunk& chunk : state.store.chunks) ++by_type[chunk.source_type];
    counts.assign(by_type.begin(), by_type.end());
    // Largest count first. Types with equal counts keep the order of the hash map, which is
    // unspecified.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    total = state.store.chunks.size();
  }
  Json pairs = Json::array();
  for (auto& [type, count] : counts) pairs.push_back(Json::array({std::move(type), count}));
  Json out = Json::object();
  out["total_chunks"] = total;
  out["by_source_type"] = std::move(pairs);
  return out;
}

namespace {

// The save loop shared by save_all_sessions and the exit-time save; the caller
// holds the lock.
void save_open_sessions(AppState& state, HistoryManager& history) {
  for (const auto& [key, conversation] : state.sessions) {
    if (conversation.messages.empty()) continue;
    // A failed save is only logged, so one bad session does not keep the others from being saved.
    auto saved = history.save(conversation);
    if (!saved)
      write_error_line("Failed to save session " + conversation.id + ": " + saved.error());
  }
}

}  // namespace

// Fails only when the history directory cannot be used; a session that could not be saved still
// leaves the result a success.
Status save_all_sessions(AppState& state) {
  std::lock_guard lock(state.mutex);
  auto history = HistoryManager::create(state.config.conversation.history_dir);
  if (!history) return std::move(history).take_error();
  save_open_sessions(state, *history);
  return {};
}

void save_sessions_on_exit(AppState& state) {
  std::lock_guard lock(state.mutex);
  auto history = HistoryManager::create(state.config.conversation.history_dir);
  if (!history) {
    write_error_line("Failed to init history manager: " + history.error());
    return;
  }
  save_open_sessions(state, *history);
}

void stop_tasks_and_save(AppState& state, TaskRuntime& tasks) {
  // Waiting comes first because a stopped chat turn still writes its partial answer into the open
  // sessions, and an earlier save would miss it. The caller must not hold state.mutex: ending
  // turns need it, and the wait would never finish.
  tasks.stop_and_wait();
  save_sessions_on_exit(state);
}

}  // namespace vell
