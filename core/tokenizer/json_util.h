// Small checked readers for the fields of tokenizer files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "core/tokenizer/regex.h"

namespace vell::tok {

// The "type" of a component object; `what` names the component in messages.
Result<std::string> component_type(const nlohmann::json& spec, const char* what);

// An optional boolean field.
Result<bool> get_bool(const nlohmann::json& spec, const char* key, bool fallback,
                      const std::string& owner);

// A required string field.
Result<std::string> get_string(const nlohmann::json& spec, const char* key,
                               const std::string& owner);

// An optional string field; null counts as absent.
Result<std::string> get_string_or(const nlohmann::json& spec, const char* key,
                                  const std::string& fallback, const std::string& owner);

// A {"String": ...} or {"Regex": ...} pattern.
Result<Pattern> make_pattern(const nlohmann::json& spec, const char* owner);

}  // namespace vell::tok
