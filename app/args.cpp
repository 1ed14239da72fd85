/*
 * Typed lookups in a JSON argument object, with one error wording for all of them. Each reader
 * finds its key through find_key, checks the JSON type without converting, and returns the value
 * or a failure. Failures pass through missing or wrong_type, and both let invalid_args build the
 * final text. No state is kept between calls.
 */
#include "app/args.h"

#include "core/found_value.h"

namespace vell {
namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// For command `ingest` and key `path` the text is "invalid args `path` for command `ingest`:
// command ingest missing required key path".
Error missing(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return fail(invalid_args(command, key, reason));
}

Error wrong_type(std::string_view command, std::string_view key, const Json& value,
                 std::string_view expected) {
  std::string reason = "invalid type: " + describe_unexpected(value) + ", expected ";
  reason.append(expected);
  return fail(invalid_args(command, key, reason));
}

// Arguments that are not an object count as lacking the key. The pointer refers into `args`, so it
// must not outlive it.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Read as unsigned, since a value above the signed 64-bit maximum would come out wrong through
    // the signed case.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_display(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted_text(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> arg_string(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_key(args, key);
  if (v == nullptr) return missing(command, key);
  if (!v->is_string()) return wrong_type(command, key, *v, "a string");
  return v->get<std::string>();
}

Result<bool> arg_bool(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_key(args, key);
  if (v == nullptr) return missing(command, key);
  if (!v->is_boolean()) return wrong_type(command, key, *v, "a boolean");
  return v->get<bool>();
}

Result<std::optional<std::vector<std::string>>> arg_optional_string_list(const Json& args,
                                                                         std::string_view command,
                                                                         std::string_view key) {
  const Json* v = find_key(args, key);
  // No list differs from an empty one: ingest_command then takes every extension, while an empty
  // list matches none.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return wrong_type(command, key, *v, "a sequence");
  std::vector<std::string> list;
  for (const Json& item : *v) {
    // One bad item fails the whole list: ["md", 5] reports "invalid type: integer `5`, expected a
    // string".
    if (!item.is_string()) return wrong_type(command, key, item, "a string");
    list.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(list));
}

}  // namespace vell
