// How error texts name a value that did not fit: "floating point `1.5`",
// "string \"x\"". Shared by the configuration, history and command readers so
// that all of them word a found value the same way.
#pragma once

#include <string>
#include <string_view>

namespace vell {

// Shortest text that reads back as the same double, never in exponent form,
// with a decimal point when finite ("2.0", "0.0000001"); "NaN", "inf", "-inf".
std::string float_display(double v);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, else \u{..}), so that a message stays on one line.
// Expects valid UTF-8.
std::string quoted_text(std::string_view utf8);

}  // namespace vell
