// The desktop executable: start-up, then the application state.
#include <csignal>

#include "app/startup.h"
#include "core/store.h"

int main() {
  // A standard error whose reader has gone must not turn exit code 1 into a
  // signal death.
  std::signal(SIGPIPE, SIG_IGN);

  auto config = vell::load_startup_config();
  if (!config) {
    vell::write_error_line(config.error());
    return 1;
  }

  // Until the window and the rest of the state exist, start-up ends once the
  // chunk store has opened.
  auto store = vell::Store::open(config->vell.db_path, config->vell);
  if (!store) {
    vell::write_error_line("Failed to initialize app state: Failed to open store: " +
                           store.error());
    return 1;
  }
  return 0;
}
