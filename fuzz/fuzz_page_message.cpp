// The page's messages to the shell and the paths of its requests, on arbitrary
// bytes: a message is sorted without crashing, and a request path finds an
// embedded file or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/assets.h"
#include "app/shell/page_message.h"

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
  return 0;
}
