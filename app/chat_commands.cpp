// The chat and query commands: retrieval, the answer, and the stream of pieces.
#include "app/commands.h"
#include "core/chat.h"
#include "core/embedder.h"
#include "core/llm.h"
#include "core/search.h"
#include "core/store.h"

namespace vell {
namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw in
// the middle of the stream. The indent of -1 keeps the payload free of white space.
std::string stream_token_payload(const std::string& session_id, const std::string& token) {
  Json payload = Json::object();
  payload["session_id"] = session_id;
  payload["token"] = token;
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Works on copies of the settings and the conversation, taking state.mutex only for short steps,
// so other commands can run during embedding, search and the answer.
Result<std::string> chat_command(AppState& state, EventSink& events, const std::string& session_id,
                                 const std::string& message, bool use_vell,
                                 std::stop_token ending) {
  AppState::RunningTurn turn;
  const std::stop_token stop = turn.stop.get_token();
  VellConfig vell_config;
  EmbedderConfig embedder_config;
  LlmConfig llm_config;
  ConversationConfig conversation_config;
  {
    std::lock_guard lock(state.mutex);
    vell_config = state.config.vell;
    embedder_config = state.config.embedder;
    llm_config = state.config.llm;
    conversation_config = state.config.conversation;
    state.running_turns.emplace(session_id, &turn);
  }
  // Takes the turn out of the map on every return path. It is declared after `turn`, so it is
  // destroyed first, and delete_session, which follows these pointers under the same lock, cannot
  // meet a dead turn. Its destructor locks state.mutex, so no return may still hold that lock.
  struct Registered {
    AppState& state;
    const std::string& id;
    AppState::RunningTurn* turn;
    ~Registered() {
      std::lock_guard lock(state.mutex);
      // The same session id can have several entries; the pointer tells which one is this turn.
      auto [it, end] = state.running_turns.equal_range(id);
      while (it != end && it->second != turn) ++it;
      if (it != end) state.running_turns.erase(it);
    }
  } registered{state, session_id, &turn};
  // Joins both reasons to stop into the turn's own token. If `ending` has already been stopped,
  // the callback runs right here.
  const std::stop_callback end_turn(ending, [&turn] { turn.stop.request_stop(); });

  auto embedder = Embedder::create(std::move(embedder_config));
  if (!embedder) return embedder.take_error();
  auto llm = LlmClient::create(std::move(llm_config));
  if (!llm) return llm.take_error();

  // Once stopped, the turn goes straight to its end; a retrieval already done
  // is not undone.
  std::vector<SearchResult> hits;
  if (use_vell && !stop.stop_requested()) {
    auto store = Store::open(vell_config.db_path, vell_config);
    if (!store) return store.take_error();
    // Asked again because a stop may have come during the open; the query is then not embedded.
    if (!store->chunks.empty() && !stop.stop_requested()) {
      auto query = embedder->embed_query(message);
      if (!query) return query.take_error();
      hits = Retriever(vell_config, *store).search(*query);
    }
  }

  Conversation conversation;
  {
    std::lock_guard lock(state.mutex);
    // A delete during retrieval ends the turn with an empty answer. Going on would create the
    // session again just below.
    if (turn.deleted) return std::string();
    auto it = state.sessions.find(session_id);
    // A first message opens the session before the answer exists, so it stays open even if the
    // chat fails.
    if (it == state.sessions.end())
      it = state.sessions.emplace(session_id, Conversation::create(session_id)).first;
    conversation = it->second;
  }

  ChatSession session(std::move(conversation), std::move(conversation_config),
                      std::move(llm).value());
  auto answer = session.chat(
      message, hits, SYSTEM_PROMPT,
      [&](const std::string& token) {
        events.emit(kStreamTokenEvent, stream_token_payload(session_id, token));
      },
      stop);
  // A failed chat returns before the write-back, so the stored conversation stays as it was.
  if (!answer) return answer.take_error();

  {
    std::lock_guard lock(state.mutex);
    // Flag and map are handled under one lock: a delete either came before and is respected, or
    // comes later and erases what is written here.
    if (!turn.deleted) state.sessions.insert_or_assign(session_id, session.conversation);
  }
  return answer;
}

// Answers a single question without a session: nothing is streamed, registered or stored.
Result<std::string> query_command(AppState& state, const std::string& text, bool use_vell,
                                  std::stop_token ending) {
  VellConfig vell_config;
  EmbedderConfig embedder_config;
  LlmConfig llm_config;
  bool index_empty = true;
  {
    std::lock_guard lock(state.mutex);
    vell_config = state.config.vell;
    embedder_config = state.config.embedder;
    llm_config = state.config.llm;
    // Only the emptiness of the start-up store decides; copying its whole
    // chunk list would change nothing else.
    index_empty = state.store.chunks.empty();
  }

  auto embedder = Embedder::create(std::move(embedder_config));
  if (!embedder) return embedder.take_error();
  auto llm = LlmClient::create(std::move(llm_config));
  if (!llm) return llm.take_error();

  std::string context;
  if (use_vell && !index_empty) {
    auto query = embedder->embed_query(text);
    if (!query) return query.take_error();
    auto store = Store::open(vell_config.db_path, vell_config);
    if (!store) return store.take_error();
    context = build_context(Retriever(vell_config, *store).search(*query));
  }

  // When retrieval was skipped, `context` is still empty here.
  return llm->complete(build_messages(SYSTEM_PROMPT, context, {}, text), 0.7f, ending);
}

}  // namespace vell
