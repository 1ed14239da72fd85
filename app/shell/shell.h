// The desktop shell: one window showing the embedded page, a tray icon with a
// menu, the page's command channel and event delivery. This is the only part
// of the application that knows GTK and WebKit; the application reaches it
// through these types and its handlers, which the shell calls on the main
// thread, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.h"
#include "core/result.h"

namespace vell::shell {

using Json = nlohmann::ordered_json;
// Settles one page call exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string title;
};

struct TrayEvent {
  // kIconGone: the tray icon left the screen (its tray host ended); a window
  // hidden to it is out of reach until shown again.
  enum class Kind { kLeftClick, kRightClick, kDoubleClick, kMenuItem, kIconGone };
  Kind kind;
  std::string item_id;  // kMenuItem only
};

enum class WindowEvent { kResized, kCloseRequested, kOther };

// Requests to one window; each can fail (the window is going away).
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual Result<bool> is_minimized() = 0;
  // False while the window is hidden (off screen and out of the window list).
  virtual Result<bool> is_visible() = 0;
  // True while the tray icon is on screen: shown by a StatusNotifier host, or
  // embedded in a legacy tray. Only then can a hidden window be brought back.
  virtual bool tray_icon_shown() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // nullptr when no window has that label (also while it closes).
  virtual Window* window(std::string_view label) = 0;
};

struct ShellConfig {
  std::string app_id;  // application id and window class
  std::string version;
  std::string window_label;
  std::string title;
  int width = 800;
  int height = 600;
  std::string page = "index.html";
  std::vector<TrayMenuItem> tray_menu;
  // The menu item that the tray icon's double click stands for. AppIndicator
  // has no double click: the tray host's secondary activation (a middle click
  // on most hosts) activates this item.
  std::string double_click_item;
};

struct Handlers {
  std::function<void(AppHandle&, const TrayEvent&)> tray;
  std::function<void(WindowEvent, Window&)> window;
  std::function<void(AppHandle&, const std::string& name, Json args, Reply reply)> command;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers events to the page, in call order; callable from any thread.
  virtual EventSink& events() = 0;
  // Creates the window and the tray, loads the page and runs the event loop on
  // this thread until the window is closed; returns the process's exit code.
  // SIGTERM, SIGINT and SIGHUP (unless ignored at start) close the window as
  // its close button does; another one during the close is ignored. Once the
  // loop has ended they take their default actions again.
  virtual int run(Handlers handlers) = 0;
};

// Opens the display and prepares the shell. The error is the shell's own
// start-up failure, one line.
Result<std::unique_ptr<Shell>> create_shell(ShellConfig config);

}  // namespace vell::shell
