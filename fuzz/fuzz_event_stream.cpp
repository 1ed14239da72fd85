// Event-stream bytes from a chat server: the parser must give the same events
// however the bytes are split, and every event's data must be read as a chunk
// or refused with an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/event_stream.h"
#include "core/llm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  vell::EventStreamParser whole;
  std::vector<vell::ServerSentEvent> expected;
  whole.feed(bytes, expected);

  // The same bytes in pieces whose lengths come from the bytes themselves.
  vell::EventStreamParser pieces;
  std::vector<vell::ServerSentEvent> got;
  std::size_t pos = 0;
  std::size_t step = size == 0 ? 1 : static_cast<unsigned char>(bytes[0]) % 7 + 1;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    pieces.feed(bytes.substr(pos, n), got);
    pos += n;
    step = step % 5 + 1;
  }
  if (got != expected || pieces.pending() != whole.pending()) __builtin_trap();

  for (const vell::ServerSentEvent& ev : expected) {
    if (ev.data == "[DONE]") break;
    auto content = vell::llm_wire::parse_chunk(ev.data);
    (void)content;
  }
  return 0;
}
