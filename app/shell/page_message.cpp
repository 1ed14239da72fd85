/*
 * Sorts the page's messages into kinds and writes the JSON replies. parse_page_message checks
 * size, JSON form, key, id and type in that order. Whatever fails before the key has matched comes
 * back as a default PageMessage, which is kUnauthorized; later failures become kMalformed with an
 * error text.
 */
#include "app/shell/page_message.h"

namespace vell::shell {

namespace {

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of the key matched. Only a different length returns early.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

PageMessage malformed_call(std::string error, std::optional<std::uint64_t> id) {
  PageMessage m;
  m.id = id;
  m.kind = PageMessage::Kind::kMalformed;
  m.error = std::move(error);
  return m;
}

// An optional object member: absent or null reads as an empty object.
bool take_object(Json& msg, const char* member, Json& out) {
  const auto it = msg.find(member);
  if (it == msg.end() || it->is_null()) {
    out = Json::object();
    return true;
  }
  if (!it->is_object()) return false;
  // Moved, not copied, as arguments can be megabytes long; the member left in `msg` must not be
  // read afterwards.
  out = std::move(*it);
  return true;
}

// Ids are integers a page's script counts exactly (below 2^53).
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> take_id(const Json& msg) {
  const auto it = msg.find("id");
  // A number written with a fraction, such as 1.0, is not an integer to the parser and gives no
  // id.
  if (it == msg.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto id = it->get<std::uint64_t>();
    return id <= kMaxId ? std::optional(id) : std::nullopt;
  }
  // The parser stores a number with a minus sign as signed, so -5 ends here and is refused.
  const auto id = it->get<std::int64_t>();
  return id >= 0 ? std::optional(static_cast<std::uint64_t>(id)) : std::nullopt;
}

// The id an oversized message's script wrote right after the key: "id":123,
std::optional<std::uint64_t> leading_id(std::string_view rest) {
  constexpr std::string_view kId = "\"id\":";
  if (rest.substr(0, kId.size()) != kId) return std::nullopt;
  rest.remove_prefix(kId.size());
  std::uint64_t id = 0;
  std::size_t i = 0;
  // The largest id, 9007199254740991, has 16 digits, so the limit loses no valid id and keeps the
  // sum far from overflow. With a 17th digit the loop stops on a digit, not on the comma, and the
  // id is refused.
  for (; i < rest.size() && i < 16 && rest[i] >= '0' && rest[i] <= '9'; ++i)
    id = id * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != ',' || id > kMaxId) return std::nullopt;
  return id;
}

}  // namespace

PageMessage parse_page_message(std::string_view text, std::string_view key) {
  // The page's script writes the key first, so an oversized message can be
  // told apart without parsing it.
  if (text.size() > kMaxMessageBytes) {
    // The comparison is byte for byte: the key must come first with no spaces around it, or the
    // oversized message counts as unauthorized.
    const std::string prefix = "{\"key\":" + Json(std::string(key)).dump() + ",";
    if (text.substr(0, prefix.size()) == prefix)
      return malformed_call("call too large", leading_id(text.substr(prefix.size())));
    return {};
  }
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return {};
  const auto k = msg.find("key");
  if (k == msg.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key))
    return {};

  const std::optional<std::uint64_t> id = take_id(msg);
  if (!id) return malformed_call("call without an id", std::nullopt);
  // Builds a fresh message, so a half-filled `m` is dropped when a later check fails.
  const auto malformed = [&](std::string error) { return malformed_call(std::move(error), id); };
  const auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return malformed("call without a type");
  // Refers into `msg`, which must outlive it; take_object empties other members only.
  const std::string& t = type->get_ref<const std::string&>();
  PageMessage m;
  m.id = id;
  if (t == "invoke") {
    const auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return malformed("call without a command name");
    m.kind = PageMessage::Kind::kInvoke;
    m.name = cmd->get<std::string>();
    if (!take_object(msg, "args", m.args))
      return malformed("the arguments of a call must be an object");
  } else if (t == "openDialog") {
    m.kind = PageMessage::Kind::kOpenDialog;
    if (!take_object(msg, "opts", m.args)) return malformed("the dialog options must be an object");
  } else if (t == "openUrl") {
    const auto url = msg.find("url");
    if (url == msg.end() || !url->is_string()) return malformed("openUrl without a URL");
    m.kind = PageMessage::Kind::kOpenUrl;
    m.name = url->get<std::string>();
  } else if (t == "theme") {
    m.kind = PageMessage::Kind::kTheme;
  } else {
    return malformed("unknown call type " + t);
  }
  return m;
}

std::string reply_ok(const Json& value) {
  Json r = Json::object();
  r["ok"] = value;
  // The replace handler matters: by default dump() throws on text that is not UTF-8.
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_error(std::string_view message) {
  Json r = Json::object();
  r["err"] = std::string(message);
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string js_string(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vell::shell
