// The messages the page's script sends over the command channel, and how the
// shell sorts them before anything is dispatched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vell::shell {

using Json = nlohmann::ordered_json;

// Larger messages are refused before they are parsed.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

struct PageMessage {
  enum class Kind {
    kUnauthorized,  // no key or another key: not dispatched, not answered
    kMalformed,     // the right key, but unusable: answered with `error` (with an `id`)
    kInvoke,        // a command: `name`, `args` (an object)
    kOpenDialog,    // `args` holds the dialog options
    kOpenUrl,       // `name` holds the URL
    kTheme,
  };
  Kind kind = Kind::kUnauthorized;
  // The call's number, which its answer carries back; a keyed message without
  // a usable one cannot be answered.
  std::optional<std::uint64_t> id;
  std::string name;
  Json args;
  std::string error;
};

// `text` is the JSON the page's script posted; `key` the run's command key.
PageMessage parse_page_message(std::string_view text, std::string_view key);

// The JSON text with which the shell settles a call: {"ok": value} or
// {"err": message}; the page's script unwraps it.
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view message);
// A string as a JSON (and script) string literal; text that is not UTF-8 is
// replaced, never thrown over.
std::string js_string(std::string_view s);

}  // namespace vell::shell
