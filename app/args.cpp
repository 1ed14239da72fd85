#include "app/args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vell {
namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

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

// Shortest text that reads back to the same double, written without an
// exponent and always with a decimal point for finite values.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-d.ddde±x"
  const std::size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out;
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return neg ? "-" + out : out;
}

// Debug form of a string: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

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
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(value.get<std::string>());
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
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return wrong_type(command, key, *v, "a sequence");
  std::vector<std::string> list;
  for (const Json& item : *v) {
    if (!item.is_string()) return wrong_type(command, key, item, "a string");
    list.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(list));
}

}  // namespace vell
