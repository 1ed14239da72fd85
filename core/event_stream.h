// Server-sent events (the WHATWG event-stream format), parsed from bytes as
// they arrive, in pieces of any size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

struct ServerSentEvent {
  std::string event = "message";  // the "event" field, "message" when none was given
  std::string data;               // "data" lines joined by "\n"
  std::string id;                 // the last event id seen so far
  bool operator==(const ServerSentEvent&) const = default;
};

class EventStreamParser {
 public:
  // Appends every event completed by `bytes` to `out`. Lines may end in CRLF,
  // LF or CR, also when the pair CRLF is split between two calls.
  void feed(std::string_view bytes, std::vector<ServerSentEvent>& out);

  // True while an event has fields but no blank line has ended it yet, or a
  // line is unfinished: what a stream cut here would lose.
  bool pending() const;

  // The last valid "retry" field, in milliseconds.
  std::optional<std::uint64_t> retry() const { return retry_; }

 private:
  void take_line(std::string_view line, std::vector<ServerSentEvent>& out);

  std::string line_;
  bool pending_cr_ = false;
  bool first_line_ = true;
  bool has_fields_ = false;
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace vell
