// A conversation session and its messages, and their JSON form.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vell {

struct Message {
  std::string role;  // "user" or "assistant" when we append; anything when read from a file
  std::string content;
  std::string created_at;  // decimal Unix seconds

  bool operator==(const Message&) const = default;
};

// A plain value: copies are deep and independent.
struct Conversation {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<Message> messages;  // oldest first
  std::string created_at;         // decimal Unix seconds
  std::string updated_at;

  // Reads the clock once for both times.
  static Conversation create(std::string id);

  // Moves `updated_at` to now, then appends the message unchanged.
  void add_message(Message message);

  bool operator==(const Conversation&) const = default;
};

// The JSON form, keys in the order of the record; absent title and summary are null.
nlohmann::ordered_json to_json(const Message& message);
nlohmann::ordered_json to_json(const Conversation& conversation);

// Compact text, or indented by two spaces per level; UTF-8 is written unescaped.
// Fails only when a text is not valid UTF-8.
Result<std::string> write_conversation_json(const Conversation& conversation, bool indented);

// Reads one conversation from the whole text. Every error ends with
// " at line {} column {}".
Result<Conversation> read_conversation_json(std::string_view text);

}  // namespace vell
