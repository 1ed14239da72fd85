#include "app/window_events.h"

#include <cstdio>
#include <cstdlib>

#include "app/commands.h"

namespace vell {

void show_main_window(shell::AppHandle& app) {
  shell::Window* window = app.window(kMainWindowLabel);
  if (!window) return;
  // Un-minimize before showing: showing a window that is still minimized
  // minimizes it again. Each request's failure is ignored.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void handle_window_event(AppState& state, TaskRuntime& tasks, shell::WindowEvent event,
                         shell::Window& window) {
  switch (event) {
    case shell::WindowEvent::kResized: {
      // Hidden only while a tray icon can bring it back; without one the
      // window stays minimized in the window list.
      auto minimized = window.is_minimized();
      if (minimized && *minimized && window.tray_icon_shown()) (void)window.hide();
      break;
    }
    case shell::WindowEvent::kCloseRequested:
      stop_tasks_and_save(state, tasks);
      break;
    case shell::WindowEvent::kOther:
      break;
  }
}

void handle_tray_event(AppState& state, TaskRuntime& tasks, shell::AppHandle& app,
                       const shell::TrayEvent& event) {
  using Kind = shell::TrayEvent::Kind;
  if (event.kind == Kind::kDoubleClick) {
    show_main_window(app);
  } else if (event.kind == Kind::kMenuItem && event.item_id == "show") {
    show_main_window(app);
  } else if (event.kind == Kind::kIconGone) {
    shell::Window* window = app.window(kMainWindowLabel);
    if (!window) return;
    auto visible = window->is_visible();
    if (visible && !*visible) show_main_window(app);
  } else if (event.kind == Kind::kMenuItem && event.item_id == "quit") {
    stop_tasks_and_save(state, tasks);
    std::fflush(nullptr);
    // At once: the window is not closed through its own events (no second save).
    std::_Exit(0);
  }
}

}  // namespace vell
