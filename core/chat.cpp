/*
 * Runs one turn of a conversation against the chat server and keeps the conversation's state in
 * step with it. A turn first folds older messages into a summary when there are too many, then
 * sends system prompt, search context, summary, remaining messages and question, and stores the
 * question and answer once the stream has ended. Compaction must come before the history is
 * assembled, since it changes both the summary and the messages that go into it. Errors travel
 * back as values, while a requested stop counts as a normal end of the turn.
 */
#include "core/chat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/chunker.h"
#include "core/text.h"

namespace vell {

namespace {

constexpr std::string_view kSummaryPrompt =
    "以下の会話を3〜5文で簡潔に要約してください。重要な事実・決定事項・文脈を保持してください。\n"
    "\n";
constexpr std::string_view kSummaryIntro = "これまでの会話の要約:\n\n";
constexpr std::string_view kContextIntro = "以下のコンテキストを参考に回答してください。\n\n";
constexpr std::string_view kTitlePrompt =
    "以下のメッセージから会話タイトルを10文字以内で生成してください。タイトルのみ返してください。"
    "\n\n";
constexpr std::string_view kHitSeparator = "\n\n---\n\n";

constexpr float kAnswerTemperature = 0.7f;
// Lower than for answers, to keep the wording closer to the input; titles use it too.
constexpr float kSummaryTemperature = 0.3f;

// Adds up the sizes first so that the text is allocated once. The views need to live only until
// the call returns, so temporaries such as std::to_string(...) may be passed directly.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto p : parts) out.append(p);
  return out;
}

// Two digits after the point, rounded from the exact float, whatever the
// process locale says about decimal points.
std::string format_score(float score) {
  // Large enough for any float: the largest has 39 digits before the point, and sign, point and
  // two decimals bring it to 43. A score of 0.876 gives "0.88".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

// The match is exact and case-sensitive: "User" has no role here.
std::optional<Role> role_of(std::string_view stored) {
  if (stored == "system") return Role::System;
  if (stored == "user") return Role::User;
  if (stored == "assistant") return Role::Assistant;
  return std::nullopt;
}

std::size_t count_user_messages(const Conversation& conversation) {
  std::size_t n = 0;
  for (const Message& m : conversation.messages) n += m.role == "user" ? 1 : 0;
  return n;
}

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Creates or replaces the file with exactly `content`.
Status write_whole_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error_text(errno));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop continues from what was accepted; a call
  // interrupted by a signal is repeated.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail(error_text(errno));
  return {};
}

}  // namespace

// Numbers start at 1, so a hit begins like "[1] (source: notes.txt, score: 0.88)". The empty
// result without hits is what makes build_messages leave the context message out.
std::string build_context(const std::vector<SearchResult>& search_results) {
  std::string out;
  for (std::size_t i = 0; i < search_results.size(); ++i) {
    const SearchResult& hit = search_results[i];
    if (i > 0) out += kHitSeparator;
    out += cat({"[", std::to_string(i + 1), "] (source: ", hit.chunk.file_path,
                ", score: ", format_score(hit.score), ")\n", hit.chunk.content});
  }
  return out;
}

std::vector<ChatMessage> build_messages(std::string_view system_prompt, std::string_view context,
                                        std::vector<ChatMessage> history,
                                        std::string_view question) {
  std::vector<ChatMessage> out;
  // Three more than the history: system prompt, context and question.
  out.reserve(history.size() + 3);
  out.push_back({std::string(system_prompt), Role::System});
  if (!context.empty()) out.push_back({cat({kContextIntro, context}), Role::User});
  for (ChatMessage& m : history) out.push_back(std::move(m));
  out.push_back({std::string(question), Role::User});
  return out;
}

std::string summary_file_name(std::string_view id, std::string_view updated_at) {
  std::string name = cat({id, "_", updated_at, ".md"});
  const std::size_t time_begin = id.size() + 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and above and are
    // kept, not taken for control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
      // Colons are replaced in the time part alone: id "s:1" with time "10:20" gives
      // "s:1_10-20.md".
      name[i] = '_';
    } else if (c == ':' && i >= time_begin && i < time_begin + updated_at.size()) {
      name[i] = '-';
    }
  }
  return name;
}

Result<std::string> ChatSession::chat(std::string_view question,
                                      const std::vector<SearchResult>& search_results,
                                      std::string_view system_prompt, const TokenCallback& on_token,
                                      std::stop_token stop) {
  // The limit itself is still allowed: with max_history_turns 10, compaction starts once 11 user
  // messages are stored.
  if (count_user_messages(conversation) > config.max_history_turns) {
    if (Status compacted = compact_history(stop); !compacted) {
      // Checked before the error is passed on, because a stop during the summary request would
      // otherwise be reported as a failure.
      if (stop.stop_requested()) return stopped(question, {});
      return std::move(compacted).take_error();
    }
  }
  if (stop.stop_requested()) return stopped(question, {});

  // The context goes into this request but not into the conversation, which stores the bare
  // question.
  const std::string context = build_context(search_results);

  std::vector<ChatMessage> history;
  history.reserve(conversation.messages.size() + 1);
  if (conversation.summary) {
    history.push_back({cat({kSummaryIntro, *conversation.summary}), Role::System});
  }
  for (const Message& m : conversation.messages) {
    // Roles other than the three exact words stay in the conversation only.
    if (const auto role = role_of(m.role)) history.push_back({m.content, *role});
  }

  const std::vector<ChatMessage> messages =
      build_messages(system_prompt, context, std::move(history), question);
  auto answer = llm.chat_stream(messages, kAnswerTemperature, on_token, stop);
  // Nothing of this turn has been stored yet, so after a failed request the question can be asked
  // again without appearing twice.
  if (!answer) return std::move(answer).take_error();
  if (stop.stop_requested()) return stopped(question, std::move(*answer));

  conversation.add_message(Message{"user", std::string(question), now_timestamp()});
  conversation.add_message(Message{"assistant", *answer, now_timestamp()});

  // Counted after the question was added, so 1 means that it is the one user message held.
  if (!conversation.title && count_user_messages(conversation) == 1) generate_title(question, stop);
  return answer;
}

// Stores what the user saw of a stopped turn. With an empty answer the question stands alone, so
// two user messages may follow each other in the history.
std::string ChatSession::stopped(std::string_view question, std::string answer) {
  conversation.add_message(Message{"user", std::string(question), now_timestamp()});
  if (!answer.empty()) conversation.add_message(Message{"assistant", answer, now_timestamp()});
  return answer;
}

Status ChatSession::compact_history(const std::stop_token& stop) {
  // A turn is taken as two messages. Doubling a huge setting would overflow, so it becomes the
  // largest size instead, and nothing is ever old enough to compact.
  const std::uint64_t recent = config.summary_keep_recent;
  const std::size_t keep = recent > std::numeric_limits<std::size_t>::max() / 2
                               ? std::numeric_limits<std::size_t>::max()
                               : static_cast<std::size_t>(recent * 2);
  std::vector<Message>& messages = conversation.messages;
  if (messages.size() <= keep) return {};
  // With summary_keep_recent 3 and 12 messages, 6 are kept and the first 6 summarized. The cut
  // counts messages, not roles, so the kept part can begin with an assistant message.
  const std::size_t older = messages.size() - keep;

  std::string lines;
  for (std::size_t i = 0; i < older; ++i) {
    if (i > 0) lines += '\n';
    lines += cat({messages[i].role, ": ", messages[i].content});
  }
  auto reply =
      llm.complete({{cat({kSummaryPrompt, lines}), Role::User}}, kSummaryTemperature, stop);
  // Returning before any change leaves the messages whole when no summary could be made.
  if (!reply) return std::move(reply).take_error();

  // The earlier summary is not sent to the model again; the new one is added below it, so the text
  // grows with each compaction.
  conversation.summary =
      conversation.summary ? cat({*conversation.summary, "\n\n", *reply}) : std::move(*reply);
  // Comes after the summary is stored, as these messages then live on only in it.
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(older));

  // Runs after the erase, so the file lists just the kept messages. A failure here ends the turn
  // with an error, though the compaction stays in memory.
  if (config.auto_save_summary) return write_summary();
  return {};
}

Status ChatSession::write_summary() {
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(config.summary_dir, ec);
  if (ec) return fail("Failed to create summary dir: " + ec.message());

  const std::filesystem::path path = std::filesystem::path(config.summary_dir) /
                                     summary_file_name(conversation.id, conversation.updated_at);
  std::string kept;
  for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
    const Message& m = conversation.messages[i];
    if (i > 0) kept += "\n\n";
    kept += cat({"**", m.role, "**: ", m.content});
  }
  const std::string content =
      cat({"# Session: ", conversation.id, "\n\n## Summary\n", conversation.summary.value_or(""),
           "\n\n## Recent Messages (last ", std::to_string(config.summary_keep_recent), " turns)\n",
           kept, "\n"});
  if (Status written = write_whole_file(path, content); !written) {
    return fail("Failed to write summary md: " + written.error());
  }
  return {};
}

void ChatSession::generate_title(std::string_view question, const std::stop_token& stop) {
  auto reply =
      llm.complete({{cat({kTitlePrompt, question}), Role::User}}, kSummaryTemperature, stop);
  // A title is a nicety: without one the turn still succeeds.
  if (reply) conversation.title = std::string(trim(*reply));
}

}  // namespace vell
