// The page's messages to the shell, the paths of its requests and the shell's
// policies, on arbitrary bytes: a message is sorted without crashing, a
// request path finds an embedded file or nothing, and the link and src rules
// answer as the regular expressions they were written as (checked on short
// inputs, where the backtracking engine is safe to run).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "app/shell/assets.h"
#include "app/shell/page_message.h"
#include "app/shell/policy.h"

namespace {

void check_policies(std::string_view text) {
  const bool link = vell::shell::link_allowed(text);
  const bool src = vell::shell::has_src_attribute(text);
  (void)vell::shell::is_page_uri(text);
  for (const std::string& hash : vell::shell::inline_script_hashes(text))
    if (hash.rfind("sha256-", 0) != 0) __builtin_trap();
  if (text.size() > 256) return;
  static const std::regex link_rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  static const std::regex src_rule(R"((^|[\s/])src\s*(=|[\s/>]|$))");
  if (link != std::regex_match(text.begin(), text.end(), link_rule)) __builtin_trap();
  std::string low(text);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (src != std::regex_search(low, src_rule)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = vell::shell::parse_page_message(text, "0123456789abcdefghij");
  using Kind = vell::shell::PageMessage::Kind;
  if (m.kind == Kind::kMalformed && m.error.empty()) __builtin_trap();
  if (m.kind == Kind::kInvoke && !m.args.is_object()) __builtin_trap();
  (void)vell::shell::reply_error(text);
  const std::string path = vell::shell::asset_path_for(text);
  if (path.empty() || path.front() != '/') __builtin_trap();
  const vell::shell::EmbeddedAsset none[1] = {{"/index.html", "text/html", nullptr, 0, 0}};
  const vell::shell::AssetTable table{std::span(none, 1), {}};
  const auto* found = vell::shell::find_asset(table, path);
  if (found && found->path != path) __builtin_trap();
  check_policies(text);
  return 0;
}
