// What the shell sends the page: events, and the answers to its calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/events.h"

namespace vell::shell {

// Events and answers from any thread, delivered to the page in batches: a
// queue, one flush on the main loop, one script evaluation per batch. A batch
// is capped and the next one waits until the page has run the previous, so
// that a burst leaves the page time to draw between batches.
//
// Answers travel as script text like the events, never as script values built
// in the application's process: WebKit gives those values a context it may
// drop, and an answer built in a dropped one can end the application.
class PageEvents : public EventSink {
 public:
  // `schedule` arranges for one call of the owner's flush on the main loop.
  explicit PageEvents(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  void emit(std::string_view event, const std::string& payload_json) override;
  // The answer to the page's call `id` ({"ok": value} or {"err": message}); it
  // never overtakes the events emitted before it (a chat turn's last pieces
  // reach the page before its answer).
  void answer(std::uint64_t id, const std::string& reply_json);
  // Main thread, from the flush: the next batch as a JS array's elements (""
  // when none); then done() once the page has run it.
  std::string take();
  void done();

 private:
  void push(std::string entry);
  void schedule_locked();

  std::function<void()> schedule_;
  std::mutex mutex_;
  std::deque<std::string> pending_;
  bool scheduled_ = false;
  bool in_flight_ = false;
};

// One page call waiting for its answer, from any thread. A call dropped
// without one is answered with an error, so that the page never waits for
// ever.
class PendingCall {
 public:
  PendingCall(PageEvents& events, std::uint64_t id) : events_(events), id_(id) {}
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  void settle(const std::string& reply_json);

 private:
  PageEvents& events_;
  std::uint64_t id_;
  std::once_flag settled_;
};

}  // namespace vell::shell
