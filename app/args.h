// Command arguments: typed reads out of the page's JSON argument object, with
// the texts the page receives when an argument is missing or of another type.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vell {

using Json = nlohmann::ordered_json;

Result<std::string> arg_string(const Json& args, std::string_view command, std::string_view key);
Result<bool> arg_bool(const Json& args, std::string_view command, std::string_view key);
// Absent or null gives no list.
Result<std::optional<std::vector<std::string>>> arg_optional_string_list(const Json& args,
                                                                         std::string_view command,
                                                                         std::string_view key);

// How a JSON reader names a value it did not expect: "integer `5`",
// "string \"x\"", "sequence", "map", "null", ...
std::string describe_unexpected(const Json& value);

}  // namespace vell
