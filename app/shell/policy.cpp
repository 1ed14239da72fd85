/*
 * Holds the shell's rules on what the page may load, run and open, and picks its light or dark
 * theme. inline_script_hashes finds the inline scripts of a page and hashes them, and
 * content_security_policy writes such hashes into the policy text. The functions keep no state, so
 * their results depend on the arguments alone.
 */
#include "app/shell/policy.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vell::shell {

namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result has the form a policy's source list expects: "sha256-" and the digest in base64, 32
// bytes giving 44 characters. The base64 text belongs to GLib's allocator, hence g_free.
std::string sha256_source(std::string_view text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = std::string("sha256-") + b64;
  g_free(b64);
  return out;
}

// Character classes as the C locale has them, whatever locale the process runs
// in: the rules below were written against those.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  // The slash ends the origin, so a longer host name that merely begins with the same text does
  // not match.
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool has_src_attribute(std::string_view attrs) {
  // A single pass: links and tags of any length take no stack and linear time.
  const std::string text = lower(attrs);
  std::size_t at = 0;
  while ((at = text.find("src", at)) != std::string::npos) {
    const std::size_t after = at + 3;
    // The character before must end a name or value: " src=" counts, "data-src=" does not, because
    // of the hyphen.
    const bool starts = at == 0 || is_space(text[at - 1]) || text[at - 1] == '/';
    // Spaces before "=" end the name as well, so one look past the name is enough.
    const bool ends = after == text.size() || is_space(text[after]) || text[after] == '=' ||
                      text[after] == '/' || text[after] == '>';
    if (starts && ends) return true;
    ++at;
  }
  return false;
}

bool link_allowed(std::string_view url) {
  // A scheme, a word character, then at least one more character; no line
  // break anywhere after the scheme.
  static constexpr std::array<std::string_view, 4> schemes = {"mailto:", "tel:", "http://",
                                                              "https://"};
  for (std::string_view scheme : schemes) {
    // Schemes match in lower case only. The two extra characters make "tel:5" too short, while
    // "tel:55" passes.
    if (url.size() < scheme.size() + 2 || url.substr(0, scheme.size()) != scheme) continue;
    if (!is_word(url[scheme.size()])) continue;
    return url.find_first_of("\n\r", scheme.size()) == std::string_view::npos;
  }
  return false;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string csp = "default-src 'self'; img-src 'self' asset:";
  // Without hashes no script-src is written and scripts fall back to default-src 'self', which
  // blocks inline ones.
  if (!script_hashes.empty()) {
    csp += "; script-src 'self'";
    for (std::string_view h : script_hashes) {
      csp += " '";
      csp += h;
      csp += "'";
    }
  }
  return csp;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  // Lowering works byte by byte and keeps the length, so positions found in `low` are valid in
  // `html`.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after_name = pos + 7;
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>' && low[after_name] != '/') {
      pos = after_name;  // <scripts> or similar: another element
      continue;
    }
    const std::size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::size_t body = tag_end + 1;
    const std::size_t close = low.find("</script", body);
    if (close == std::string::npos) break;
    // Scripts with a src need no hash, as 'self' covers the page's own files. The hash is taken
    // from `html`, not from `low`, because the browser hashes the body as written.
    if (!has_src_attribute(std::string_view(html).substr(after_name, tag_end - after_name)))
      hashes.push_back(sha256_source(html.substr(body, close - body)));
    // Steps over the 8 characters of "</script", so text inside a body is never searched for
    // another opening tag.
    pos = close + 8;
  }
  return hashes;
}

std::string_view theme_name(bool prefer_dark, std::string_view gtk_theme_name,
                            std::optional<std::string_view> gtk_theme_env) {
  if (gtk_theme_env && !gtk_theme_env->empty()) {
    // GTK_THEME overrides the settings: "Name" or "Name:variant".
    const std::size_t colon = gtk_theme_env->rfind(':');
    if (colon != std::string_view::npos) {
      // A variant decides alone: "Adwaita-dark:light" gives light, even when prefer_dark is set.
      return lower(gtk_theme_env->substr(colon + 1)) == "dark" ? "dark" : "light";
    }
    // Without a variant the name's ending or the preference decides; gtk_theme_name is not looked
    // at once the variable is set.
    return prefer_dark || ends_with_ci(*gtk_theme_env, "-dark") ? "dark" : "light";
  }
  if (prefer_dark || ends_with_ci(gtk_theme_name, "-dark")) return "dark";
  return "light";
}

}  // namespace vell::shell
