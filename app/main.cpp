// The desktop executable: start-up, then the application state.
#include <csignal>

#include "app/startup.h"
#include "app/state.h"

int main() {
  // A standard error whose reader has gone must not turn exit code 1 into a
  // signal death.
  std::signal(SIGPIPE, SIG_IGN);

  auto state = vell::AppState::start();
  if (!state) {
    vell::write_error_line(state.error());
    return 1;
  }
  // The window, tray and page are not part of this build: start-up ends once
  // the state stands (the model loads, the index opens, the client is set up).
  return 0;
}
