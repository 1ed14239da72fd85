// One exchange of a conversation session with the chat server, and the prompt
// pieces that the one-off query shares with it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/conversation.h"
#include "core/llm.h"
#include "core/result.h"
#include "core/search.h"

namespace vell {

inline constexpr std::string_view SYSTEM_PROMPT =
    "You are a helpful assistant. Answer the user's question based on the provided context. "
    "If the context doesn't contain relevant information, say so honestly.";

// The hits as numbered texts with source and score, or "" without hits.
std::string build_context(const std::vector<SearchResult>& search_results);

// System prompt, the context message (only when `context` is not empty), the
// history, the question.
std::vector<ChatMessage> build_messages(std::string_view system_prompt, std::string_view context,
                                        std::vector<ChatMessage> history,
                                        std::string_view question);

// The summary file's name for a conversation id and its `updated_at`. The id
// is made safe: every byte that could leave the directory or is not allowed
// in a file name ("/", "\", NUL and other control characters) becomes "_".
std::string summary_file_name(std::string_view id, std::string_view updated_at);

class ChatSession {
 public:
  ChatSession(Conversation conversation, ConversationConfig config, LlmClient llm)
      : conversation(std::move(conversation)), config(std::move(config)), llm(std::move(llm)) {}

  // Runs one turn: compaction when due, the streamed answer (each piece to
  // `on_token`), the two new messages, and the title after the first
  // exchange. The result is the whole answer.
  //
  // A stop requested meanwhile ends the turn at once as its user saw it: the
  // question, and the answer's pieces received so far as the answer (none when
  // none came); no compaction or title is waited for. The result is then that
  // partial answer.
  Result<std::string> chat(std::string_view question,
                           const std::vector<SearchResult>& search_results,
                           std::string_view system_prompt, const TokenCallback& on_token,
                           std::stop_token stop = {});

  Conversation conversation;
  ConversationConfig config;
  LlmClient llm;

 private:
  Status compact_history(const std::stop_token& stop);
  Status write_summary();
  void generate_title(std::string_view question, const std::stop_token& stop);
  std::string stopped(std::string_view question, std::string answer);
};

}  // namespace vell
