// The ending signals (SIGTERM, SIGINT, SIGHUP) while the shell's loop runs.
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace vell::shell {

// Owns the signals' handling for its lifetime: the first signal calls `end` on
// the main loop; later ones do nothing, so that a second signal never cuts the
// save that the end runs. A signal ignored at start (nohup, a background job)
// stays ignored. On destruction (once the loop has ended) the sources go and the
// default actions come back.
class EndSignals {
 public:
  explicit EndSignals(std::function<void()> end);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  static gboolean on_signal(gpointer self);

  std::function<void()> end_;
  bool ended_ = false;
  std::vector<int> caught_;
  std::vector<guint> sources_;
};

}  // namespace vell::shell
