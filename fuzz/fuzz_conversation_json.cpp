// Conversation JSON from history files: any bytes must give a conversation or
// an error that ends with its position, and what reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/conversation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = vell::read_conversation_json(text);
  if (!read.ok()) {
    if (read.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  for (bool indented : {false, true}) {
    auto written = vell::write_conversation_json(*read, indented);
    if (!written.ok()) std::abort();  // a read conversation is always valid UTF-8
    auto again = vell::read_conversation_json(*written);
    if (!again.ok() || !(*again == *read)) std::abort();
  }
  return 0;
}
