// What the application does with its window and tray icon: minimizing hides
// the window while a tray icon is shown, the tray brings it back (and so does
// the icon's going away), closing or quitting saves the open conversations and
// ends the process.
#pragma once

#include "app/shell/shell.h"
#include "app/state.h"
#include "app/task_runtime.h"

namespace vell {

inline constexpr std::string_view kMainWindowLabel = "main";

// Brings the main window back and to the front; does nothing when it is gone.
void show_main_window(shell::AppHandle& app);

// Closing stops the running tasks (a streaming turn keeps what was shown of
// it), waits for them, then saves the open conversations.
void handle_window_event(AppState& state, TaskRuntime& tasks, shell::WindowEvent event,
                         shell::Window& window);

// `quit` does what closing does and then ends the process at once with exit code 0.
void handle_tray_event(AppState& state, TaskRuntime& tasks, shell::AppHandle& app,
                       const shell::TrayEvent& event);

}  // namespace vell
