/*
 * Routes the ending signals through GLib's main loop, so the callback runs as ordinary code and
 * not inside a signal handler; the flag it shares across signals allows one call.
 */
#include "app/shell/end_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace vell::shell {

EndSignals::EndSignals(std::function<void()> end) : end_(std::move(end)) {
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    caught_.push_back(signum);
    sources_.push_back(g_unix_signal_add(signum, &EndSignals::on_signal, this));
  }
}

EndSignals::~EndSignals() {
  for (guint id : sources_) g_source_remove(id);
  // GLib keeps its own handler installed after the source goes.
  for (int signum : caught_) std::signal(signum, SIG_DFL);
}

gboolean EndSignals::on_signal(gpointer self) {
  auto* signals = static_cast<EndSignals*>(self);
  if (!signals->ended_) {
    signals->ended_ = true;
    signals->end_();
  }
  // Keeping the source installed means later signals are still caught, then dropped by the flag.
  return G_SOURCE_CONTINUE;
}

}  // namespace vell::shell
