// What the page may reach: its own origin, the links it may hand to the
// default browser, the content security policy it is served with, and which
// theme the desktop asks for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell::shell {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

// True when `uri` lies on the page's own origin (app://localhost/...).
bool is_page_uri(std::string_view uri);

// True when the whole of `url` is a mailto:, tel:, http: or https: link of the
// allowed form: the scheme as written, a word character (ASCII letter, digit
// or "_"), then at least one more character, and no line break.
bool link_allowed(std::string_view url);

// True when the attribute text of a start tag (what follows the tag name)
// names a src attribute, in any letter case.
bool has_src_attribute(std::string_view attrs);

// The policy header of every page response: everything from the page's own
// origin; inline scripts only by the hashes given ("sha256-...").
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// "sha256-<base64>" of each inline <script> element (one without a src
// attribute) of an HTML document, in document order.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The theme the desktop asks for: dark when the application prefers dark, when
// the GTK theme's name ends in "-dark" or when GTK_THEME names a ":dark" variant.
std::string_view theme_name(bool prefer_dark, std::string_view gtk_theme_name,
                            std::optional<std::string_view> gtk_theme_env);

}  // namespace vell::shell
