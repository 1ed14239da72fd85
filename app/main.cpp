// The desktop executable: start-up, the application state, then the shell's
// window, tray and page until the window closes or the tray quits.
#include <csignal>

#include "app/commands.h"
#include "app/huge_page_heap.h"
#include "app/shell/shell.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/task_runtime.h"
#include "app/window_events.h"

int main(int, char** argv) {
  // First of all: it may start the program again.
  vell::use_huge_page_heap(argv);

  // A standard error whose reader has gone must not turn exit code 1 into a
  // signal death.
  std::signal(SIGPIPE, SIG_IGN);

  auto state = vell::AppState::start();
  if (!state) {
    vell::write_error_line(state.error());
    return 1;
  }
  vell::AppState& app_state = **state;

  vell::shell::ShellConfig config;
  config.app_id = "com.tamrik.vell-ui";
  config.version = VELL_VERSION;
  config.window_label = std::string(vell::kMainWindowLabel);
  config.title = "HOLLIN_VELL/UI";
  config.width = 800;
  config.height = 600;
  config.page = "index.html";
  config.tray_menu = {{"show", "ウィンドウ表示"}, {"", ""}, {"quit", "終了"}};
  config.double_click_item = "show";

  auto shell = vell::shell::create_shell(std::move(config));
  if (!shell) {
    vell::write_error_line(shell.error());
    return 1;
  }
  int code = 0;
  {
    // Declared after the shell, so its workers are joined before the shell
    // (and the event sink the tasks write to) goes away.
    vell::TaskRuntime tasks;
    const vell::CommandContext ctx{app_state, (*shell)->events(), tasks};
    vell::shell::Handlers handlers;
    handlers.tray = [&app_state, &tasks](vell::shell::AppHandle& app,
                                         const vell::shell::TrayEvent& e) {
      vell::handle_tray_event(app_state, tasks, app, e);
    };
    handlers.window = [&app_state, &tasks](vell::shell::WindowEvent e, vell::shell::Window& w) {
      vell::handle_window_event(app_state, tasks, e, w);
    };
    handlers.command = [&ctx](vell::shell::AppHandle&, const std::string& name,
                              vell::shell::Json args, vell::shell::Reply reply) {
      vell::dispatch_command(ctx, name, std::move(args), std::move(reply));
    };
    code = (*shell)->run(std::move(handlers));
  }
  return code;
}
