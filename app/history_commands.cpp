// The commands on the index and on saved sessions.
#include "app/commands.h"
#include "core/history.h"
#include "core/ingestor/path_text.h"

namespace vell {

// The reset runs on the main thread: against a database that another
// connection holds, it gives up after a short wait instead of stopping the
// window for the store's whole busy timeout.
constexpr std::chrono::milliseconds kResetBusyWait{200};

Status reset_index(AppState& state) {
  std::lock_guard lock(state.mutex);
  auto cleared = state.store.clear(kResetBusyWait);
  if (cleared) ++state.index_resets;
  return cleared;
}

Json load_history(AppState& state) {
  std::vector<HistoryEntry> entries;
  {
    std::lock_guard lock(state.mutex);
    auto history = HistoryManager::create(state.config.conversation.history_dir);
    if (!history) return Json::array();
    auto listed = history->list();
    if (!listed) return Json::array();
    entries = std::move(listed).value();
  }
  Json rows = Json::array();
  for (auto& entry : entries) {
    Json row = Json::object();
    row["session_id"] = std::move(entry.session_id);
    row["title"] = std::move(entry.title);
    row["path"] = path_text(entry.path);
    rows.push_back(std::move(row));
  }
  return rows;
}

Status save_session(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.mutex);
  auto history = HistoryManager::create(state.config.conversation.history_dir);
  if (!history) return std::move(history).take_error();
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end() || it->second.messages.empty()) return {};
  auto saved = history->save(it->second);
  if (!saved) return std::move(saved).take_error();
  return {};
}

Result<Json> load_conversation(AppState& state, const std::string& session_id) {
  std::lock_guard lock(state.mutex);
  auto history = HistoryManager::create(state.config.conversation.history_dir);
  if (!history) return std::move(history).take_error();
  auto path = history->find(session_id);
  if (!path) return fail("Session not found: " + session_id);
  auto conversation = history->load(*path);
  if (!conversation) return std::move(conversation).take_error();
  state.sessions.insert_or_assign(session_id, *conversation);
  return to_json(*conversation);
}

}  // namespace vell
