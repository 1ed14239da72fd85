// Configuration parse on arbitrary bytes: it must fail with a message or give
// records whose path values join without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vell::parse_config(text);
  if (!parsed) {
    if (parsed.error().empty()) __builtin_trap();
  } else {
    (void)vell::check_config_limits(*parsed);
    const vell::AppConfig& c = *parsed;
    for (const std::string* value : {&c.vell.db_path, &c.embedder.onnx_path,
                                     &c.embedder.tokenizer_path, &c.conversation.history_dir}) {
      (void)vell::resolve_config_path("/base", *value);
      (void)vell::resolve_config_path_windows("\\\\?\\C:\\base", *value);
    }
  }

  // The Windows joining on its own: the first line is the base, the rest the value.
  const std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    const std::string joined =
        vell::resolve_config_path_windows(text.substr(0, nl), text.substr(nl + 1));
    (void)joined;
  }
  return 0;
}
