/*
 * Reads typed fields out of parsed JSON and turns a wrong or missing one into an error that names
 * the component. An object check belongs to component_type, so it is called before the field
 * readers: on a value that is not an object, find yields end() and a field simply looks absent.
 * make_pattern does its own check and builds a Pattern instead of a plain value.
 */
#include "core/tokenizer/json_util.h"

namespace vell::tok {

Result<std::string> component_type(const nlohmann::json& spec, const char* what) {
  if (!spec.is_object()) return fail(std::string(what) + " must be an object or null");
  const auto it = spec.find("type");
  if (it == spec.end() || !it->is_string()) {
    return fail(std::string(what) + " has no \"type\"");
  }
  return it->get<std::string>();
}

// Only an absent key gives the fallback; an explicit null is an error here, unlike in
// get_string_or.
Result<bool> get_bool(const nlohmann::json& spec, const char* key, bool fallback,
                      const std::string& owner) {
  const auto it = spec.find(key);
  if (it == spec.end()) return fallback;
  if (!it->is_boolean()) return fail(owner + ": \"" + key + "\" must be a boolean");
  return it->get<bool>();
}

Result<std::string> get_string(const nlohmann::json& spec, const char* key,
                               const std::string& owner) {
  const auto it = spec.find(key);
  if (it == spec.end() || !it->is_string()) {
    return fail(owner + ": \"" + key + "\" must be a string");
  }
  return it->get<std::string>();
}

Result<std::string> get_string_or(const nlohmann::json& spec, const char* key,
                                  const std::string& fallback, const std::string& owner) {
  const auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_string()) return fail(owner + ": \"" + key + "\" must be a string");
  return it->get<std::string>();
}

Result<Pattern> make_pattern(const nlohmann::json& spec, const char* owner) {
  if (spec.is_object()) {
    // "String" wins when both keys hold strings; one of the wrong type falls through to "Regex".
    if (auto s = spec.find("String"); s != spec.end() && s->is_string()) {
      return Pattern::literal(s->get<std::string>());
    }
    if (auto r = spec.find("Regex"); r != spec.end() && r->is_string()) {
      auto re = Regex::compile(r->get<std::string>());
      if (!re) return fail(std::string(owner) + ": " + re.error());
      return Pattern::regex(std::move(*re));
    }
  }
  return fail(std::string(owner) + ": \"pattern\" must be {\"String\": ...} or {\"Regex\": ...}");
}

}  // namespace vell::tok
