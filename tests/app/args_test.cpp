/*
 * Checks the functions that read typed values out of a command's JSON arguments, mostly by the
 * exact text of their errors. An error joins a prefix naming the key and the command to a reason,
 * such as the value found and the type expected. The first test runs the string reader over a
 * table of bad values; the second covers booleans and optional lists of strings.
 */
#include "app/args.h"

#include <gtest/gtest.h>

namespace {

using vell::Json;

TEST(Args, MissingAndWrongTypesCarryTheFullText) {
  const Json args = Json::parse(R"({"a": 5, "b": null, "c": 1.5, "d": "x\"y", "e": [1], "f": {},
                                    "g": true, "h": -3, "i": 1e21, "j": 0.0000001})");
  // Floating-point values are expected in plain decimal, without an exponent: 1e21 appears with
  // all its digits and a closing .0.
  struct Case {
    const char* key;
    const char* reason;
  } cases[] = {
      {"missing", "command get_messages missing required key missing"},
      {"a", "invalid type: integer `5`, expected a string"},
      {"b", "invalid type: null, expected a string"},
      {"c", "invalid type: floating point `1.5`, expected a string"},
      {"e", "invalid type: sequence, expected a string"},
      {"f", "invalid type: map, expected a string"},
      {"g", "invalid type: boolean `true`, expected a string"},
      {"h", "invalid type: integer `-3`, expected a string"},
      {"i", "invalid type: floating point `1000000000000000000000.0`, expected a string"},
      {"j", "invalid type: floating point `0.0000001`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = vell::arg_string(args, "get_messages", c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error(),
              std::string("invalid args `") + c.key + "` for command `get_messages`: " + c.reason);
  }
}

TEST(Args, BooleanAndOptionalList) {
  const Json args = Json::parse(R"({"useVell": "yes", "none": null, "list": ["TXT", "md"],
                                    "bad": ["a", 2], "scalar": "txt"})");
  EXPECT_EQ(vell::arg_bool(Json::parse(R"({"q": "x\"y\n"})"), "chat", "q").error(),
            "invalid args `q` for command `chat`: invalid type: string \"x\\\"y\\n\", expected a "
            "boolean");
  EXPECT_EQ(vell::arg_bool(args, "chat", "useVell").error(),
            "invalid args `useVell` for command `chat`: invalid type: string \"yes\", expected a "
            "boolean");
  // A key that is absent and one set to null both succeed with an empty optional; neither is an
  // error.
  EXPECT_FALSE(vell::arg_optional_string_list(args, "ingest", "absent")->has_value());
  EXPECT_FALSE(vell::arg_optional_string_list(args, "ingest", "none")->has_value());
  EXPECT_EQ(**vell::arg_optional_string_list(args, "ingest", "list"),
            (std::vector<std::string>{"TXT", "md"}));
  // One wrong element fails the whole list, and the message quotes that element, 2, rather than
  // the list.
  EXPECT_EQ(
      vell::arg_optional_string_list(args, "ingest", "bad").error(),
      "invalid args `bad` for command `ingest`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(vell::arg_optional_string_list(args, "ingest", "scalar").error(),
            "invalid args `scalar` for command `ingest`: invalid type: string \"txt\", expected a "
            "sequence");
}

}  // namespace
