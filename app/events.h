// Events from the back end to the page's windows.
#pragma once

#include <string>
#include <string_view>

namespace vell {

inline constexpr std::string_view kStreamTokenEvent = "stream_token";

// Implemented by the desktop shell (to every window) and by the headless driver.
// Called from task threads; implementations deliver in call order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the event's JSON payload, written without white space.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace vell
