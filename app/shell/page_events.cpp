/*
 * Turns events and call answers into the text of script array entries and queues them under one
 * mutex. A push asks for a flush unless one is due or a batch is still running; take() hands over
 * the batch, and done() asks again if entries are left.
 */
#include "app/shell/page_events.h"

#include <utility>

#include "app/shell/page_message.h"

namespace vell::shell {

namespace {
constexpr std::size_t kMaxEntriesPerBatch = 500;
}  // namespace

void PageEvents::emit(std::string_view event, const std::string& payload_json) {
  // Event entries start with the name, a string; answers with the call's id.
  push("[" + js_string(event) + "," + (payload_json.empty() ? "null" : payload_json) + "]");
}

void PageEvents::answer(std::uint64_t id, const std::string& reply_json) {
  push("[" + std::to_string(id) + "," + reply_json + "]");
}

void PageEvents::push(std::string entry) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(entry));
  if (!scheduled_ && !in_flight_) schedule_locked();
}

void PageEvents::schedule_locked() {
  scheduled_ = true;
  // Runs with the mutex held, so the callback must not call take() directly: that would lock the
  // mutex twice.
  schedule_();
}

std::string PageEvents::take() {
  std::lock_guard lock(mutex_);
  scheduled_ = false;
  std::string batch;
  for (std::size_t n = 0; !pending_.empty() && n < kMaxEntriesPerBatch; ++n) {
    if (!batch.empty()) batch += ',';
    batch += pending_.front();
    pending_.pop_front();
  }
  // An empty batch needs no done(): the next push schedules again.
  in_flight_ = !batch.empty();
  return batch;
}

void PageEvents::done() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  if (!pending_.empty() && !scheduled_) schedule_locked();
}

// Does nothing after an earlier settle(), since the once_flag lets one reply through.
PendingCall::~PendingCall() { settle(reply_error("the call was not answered")); }

void PendingCall::settle(const std::string& reply_json) {
  std::call_once(settled_, [&] { events_.answer(id_, reply_json); });
}

}  // namespace vell::shell
