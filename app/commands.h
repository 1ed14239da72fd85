// The page's twelve commands and the dispatcher that routes a call to them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/events.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/task_runtime.h"
#include "core/result.h"

namespace vell {

// Settles one page call: a JSON value resolves it, an error string rejects it.
using Responder = std::function<void(Result<Json>)>;

struct CommandContext {
  AppState& state;
  EventSink& events;
  TaskRuntime& tasks;
};

// Answers every call exactly once: at once for the synchronous commands and
// unknown names, from a task for chat, query and ingest.
void dispatch_command(const CommandContext& ctx, const std::string& name, Json args,
                      Responder respond);

// Task commands.
// A stop of `ending` (the application is ending) or a delete of the session
// stops the turn; the session then keeps the question and the part of the
// answer streamed so far, unless it was deleted.
Result<std::string> chat_command(AppState& state, EventSink& events, const std::string& session_id,
                                 const std::string& message, bool use_vell,
                                 std::stop_token ending = {});
// A stop of `ending` ends the request at once and fails the call.
Result<std::string> query_command(AppState& state, const std::string& text, bool use_vell,
                                  std::stop_token ending = {});
// How an ingest writes its run: the lock is taken for one slice at a time and
// released after `max_chunks` chunks or once `max_time` has passed, whichever
// comes first, so that the window's commands wait for one slice at most. An
// insert that finds the database held by another connection lets the lock go
// and is tried again in the next slice.
struct IngestSlices {
  std::size_t max_chunks = 256;
  std::chrono::milliseconds max_time{20};
  // Called with the lock released before every slice but the first (tests
  // look in there).
  std::function<void()> between;
};

// A stop of `ending` ends the run at the next file, embedding run or slice of
// its writes, with the chunks written so far whole in the index.
Result<Json> ingest_command(AppState& state, const std::string& path,
                            const std::optional<std::vector<std::string>>& extensions,
                            const IngestSlices& slices = {}, std::stop_token ending = {});

// Main-thread commands.
Json list_sessions(AppState& state);
Json get_messages(AppState& state, const std::string& session_id);
// Drops the open copy and moves the session's history files to the trash; true when
// either was there. A file that cannot be moved fails the call and keeps the open copy.
// A turn of the session in flight is stopped and does not bring it back.
Result<bool> delete_session(AppState& state, const std::string& session_id);
Json index_stats(AppState& state);
Status save_all_sessions(AppState& state);
Status reset_index(AppState& state);
Json load_history(AppState& state);
Status save_session(AppState& state, const std::string& session_id);
Result<Json> load_conversation(AppState& state, const std::string& session_id);

// Window close and tray quit: saves every open session that has messages;
// failures go to standard error only.
void save_sessions_on_exit(AppState& state);

// What closing and quitting do before the end: the running tasks are stopped
// (a streaming turn keeps what was shown of it, an ingest ends at its next file
// or slice) and waited for, then the open conversations are saved.
void stop_tasks_and_save(AppState& state, TaskRuntime& tasks);

}  // namespace vell
