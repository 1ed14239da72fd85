// The shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator. Every GTK,
// WebKit and JavaScriptCore call here runs on the main thread; other threads
// only queue work for it through g_idle_add_full.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/end_signals.h"
#include "app/shell/page_events.h"
#include "app/shell/page_message.h"
#include "app/shell/policy.h"
#include "app/shell/shell.h"
#include "app/shell/z85.h"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would hide our Status type.
#undef Status
#endif

namespace vell::shell {

namespace {

// Used both as the detail of the script-message signal and as the registered handler name; if the
// two differed, page messages would reach no callback.
constexpr const char* kHandlerName = "vell";
// GLib runs lower numbers first. At idle priority, 200, delivery to the page waits behind input at
// 0 and GTK's redraws at 120, so a stream of events does not hold up the window.
constexpr int kEventPriority = G_PRIORITY_DEFAULT_IDLE;
// Calls refused for a wrong key are kept unanswered; beyond this many the
// oldest are let go so that a misbehaving page cannot grow memory for ever.
constexpr std::size_t kMaxHeldRefusals = 256;

// MainWindow keeps a reference to the shell before that class is complete, so the bodies of its
// methods come after GtkShell.
class GtkShell;

// AppIndicator falls back to an XEmbed status icon when no StatusNotifier host
// runs. That icon reports real double clicks: a subclass catches them on the
// icon it makes.
struct VellIndicator {
  // GObject treats a pointer to an instance as a pointer to its parent type, so the parent must be
  // the first member, here and in the class struct below.
  AppIndicator parent;
};
struct VellIndicatorClass {
  AppIndicatorClass parent_class;
};
// Generates vell_indicator_get_type and the vell_indicator_parent_class pointer that the overrides
// chain through. It finds vell_indicator_class_init and vell_indicator_init by name, so those
// names are fixed.
G_DEFINE_TYPE(VellIndicator, vell_indicator, APP_INDICATOR_TYPE)

constexpr const char* kDoubleClickData = "vell-double-click";
// Told of the fallback icon when it is made, and of nullptr before it goes.
constexpr const char* kFallbackData = "vell-fallback";

// Passes the icon to the callback that build_tray stores on the indicator. Until that callback is
// attached the look-up gives null and the call does nothing.
void tell_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* callback = static_cast<std::function<void(GtkStatusIcon*)>*>(
      g_object_get_data(G_OBJECT(indicator), kFallbackData));
  if (callback) (*callback)(icon);
}

// GDK sends a double click as two ordinary presses plus one GDK_2BUTTON_PRESS, so testing for that
// type runs the callback once. Returning FALSE lets the icon's other handling of the press go on.
gboolean on_status_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
  if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
    auto* callback = static_cast<std::function<void()>*>(
        g_object_get_data(G_OBJECT(indicator), kDoubleClickData));
    if (callback) (*callback)();
  }
  return FALSE;
}

// The parent class makes the icon; this adds the press handler and then reports the icon. The
// parent may return null, in which case there is nothing to connect to and the listener hears of
// null.
GtkStatusIcon* vell_indicator_fallback(AppIndicator* self) {
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(vell_indicator_parent_class)->fallback(self);
  if (icon) g_signal_connect(icon, "button-press-event", G_CALLBACK(on_status_icon_press), self);
  tell_fallback(self, icon);
  return icon;
}

// The listener is told first, while the icon still exists, because it disconnects its handlers
// from that icon. After the parent's unfallback the pointer may no longer be usable.
void vell_indicator_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  tell_fallback(self, nullptr);
  APP_INDICATOR_CLASS(vell_indicator_parent_class)->unfallback(self, icon);
}

// Replaces two entries of the class table that GObject has already filled from the parent; the
// other entries stay inherited.
void vell_indicator_class_init(VellIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = vell_indicator_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = vell_indicator_unfallback;
}

void vell_indicator_init(VellIndicator*) {}

// A thin view of the shell's window with no state but the reference. The shell holds it as a
// member, so it outlives the GTK window: once that is destroyed, the methods that need the widget
// return an error and do not hand GTK a null pointer.
class MainWindow : public Window {
 public:
  explicit MainWindow(GtkShell& shell) : shell_(shell) {}
  std::string_view label() const override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  bool tray_icon_shown() override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;

 private:
  GtkShell& shell_;
};

// Holds the whole desktop side. run() builds the view, window and tray and blocks in the GTK loop;
// after that the work happens in callbacks that receive this object as their data pointer. Page
// calls come in through on_message, while answers and events go out through events_ and
// flush_events. window_ and view_ turn null when the window is destroyed, which is why callbacks
// that can arrive late test them.
class GtkShell : public Shell, public AppHandle {
 public:
  GtkShell(ShellConfig config, std::string key)
      : config_(std::move(config)),
        key_(std::move(key)),
        events_([this] {
          // Any thread may add an idle source, and GLib runs it on the main loop. G_SOURCE_REMOVE
          // makes each one run flush_events a single time.
          g_idle_add_full(
              kEventPriority,
              [](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->flush_events();
                return G_SOURCE_REMOVE;
              },
              this, nullptr);
        }),
        window_api_(*this) {
    const AssetTable page = page_assets();
    page_ = page;
    // The table's script hashes do not change while the program runs, so the policy is built once
    // and reused for each response.
    csp_ = content_security_policy(page.hashes);
  }

  // The name watch ends first so that it cannot report a watcher again. forget_watcher cancels the
  // pending query but leaves a fresh cancellable behind, which the last two lines release.
  ~GtkShell() override {
    if (host_watch_) g_bus_unwatch_name(host_watch_);
    forget_watcher();
    g_cancellable_cancel(host_cancel_);
    g_object_unref(host_cancel_);
  }

  EventSink& events() override { return events_; }
  int run(Handlers handlers) override;
  // Gives null for an unknown label, and also for the right label once the window is destroyed.
  // The pointer refers to a member of the shell; the caller does not own it.
  Window* window(std::string_view label) override {
    return window_ && label == config_.window_label ? &window_api_ : nullptr;
  }

  void flush_events();
  void events_done() { events_.done(); }
  const ShellConfig& config() const { return config_; }
  GtkWidget* gtk_window() const { return window_; }
  bool iconified() const { return iconified_; }
  bool tray_shown() const { return tray_shown_; }

 private:
  friend class MainWindow;

  void build_view();
  void build_window();
  void build_tray();
  void watch_tray_host();
  void forget_watcher();
  void ask_for_host();
  void update_tray();
  void end_by_signal();
  void watch_theme();
  std::string current_theme() const;
  std::string page_api_script() const;

  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void open_dialog(const Json& opts, std::shared_ptr<PendingCall> pending);
  void open_url(const std::string& url, std::shared_ptr<PendingCall> pending);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void window_event(WindowEvent event);

  ShellConfig config_;
  // The same key is written into the injected page script, compared with the one in incoming
  // messages, and passed along with the script calls that deliver events and theme changes.
  std::string key_;
  PageEvents events_;
  MainWindow window_api_;
  Handlers handlers_;
  AssetTable page_{};
  std::string csp_;

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Menu entries keep pointers to these strings. Adding to the end of a deque leaves the existing
  // elements where they are; a vector could move them and leave the entries with dangling
  // pointers.
  std::deque<std::string> menu_ids_;
  // Each element owns one reference, taken in on_message. The oldest is at the front.
  std::deque<WebKitScriptMessageReply*> refused_;
  // The last state reported by window-state-event, not an answer fetched from the window manager
  // on demand.
  bool iconified_ = false;
  // The theme last computed, kept so that a settings change which leaves the name the same sends
  // nothing to the page.
  std::string theme_;

  // Whether the tray icon is on screen: the indicator registered with a
  // StatusNotifier watcher that reports a host, or its fallback icon embedded
  // in a legacy tray.
  bool indicator_connected_ = false;
  // Meaningful only together with indicator_connected_; update_tray needs both to count the
  // indicator as shown.
  bool host_registered_ = false;
  GtkStatusIcon* status_icon_ = nullptr;
  bool tray_shown_ = false;
  guint host_watch_ = 0;
  GDBusConnection* watcher_bus_ = nullptr;
  guint watcher_signals_ = 0;
  // Passed to each host query and replaced by forget_watcher, so it is valid for as long as the
  // shell exists.
  GCancellable* host_cancel_ = g_cancellable_new();
};

// Takes what has queued up and hands it to the page as one script. Each non-empty batch is
// followed by one done(): after the script has run, or at once when the view is gone. An empty
// batch gets no done().
void GtkShell::flush_events() {
  const std::string batch = events_.take();
  if (!batch.empty()) {
    if (view_) {
      // The script tests for the deliver function first, so a document without the page API
      // ignores the batch and raises no error. The batch is already comma-joined text and only
      // needs the brackets to become an array.
      const std::string script = "window.__vellShellDeliver&&window.__vellShellDeliver(" +
                                 js_string(key_) + ",[" + batch + "])";
      webkit_web_view_evaluate_javascript(
          view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* result, gpointer self) {
            // A failed script gives null here. done() is still called, so one failure does not
            // leave the batch marked as under way.
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value) g_object_unref(value);
            static_cast<GtkShell*>(self)->events_done();
          },
          this);
    } else {
      events_.done();
    }
  }
}

// --- window -----------------------------------------------------------------

std::string_view MainWindow::label() const { return shell_.config().window_label; }

// Reads the state kept from window events. After unminimize() it therefore still says true until
// the window manager has acted and its event has arrived.
Result<bool> MainWindow::is_minimized() {
  if (!shell_.gtk_window()) return fail("the window is gone");
  return shell_.iconified();
}

// This is GTK's own visible flag: a minimised or covered window still counts as visible, and
// hide() is what clears it.
Result<bool> MainWindow::is_visible() {
  if (!shell_.gtk_window()) return fail("the window is gone");
  return gtk_widget_get_visible(shell_.gtk_window()) != FALSE;
}

bool MainWindow::tray_icon_shown() { return shell_.tray_shown(); }

Status MainWindow::show() {
  if (!shell_.gtk_window()) return fail("the window is gone");
  gtk_widget_show(shell_.gtk_window());
  return {};
}

// Hiding keeps the widget and its web view alive, so show() brings back the same page in the same
// state. Only destroying the window ends the loop.
Status MainWindow::hide() {
  if (!shell_.gtk_window()) return fail("the window is gone");
  gtk_widget_hide(shell_.gtk_window());
  return {};
}

// This is a request to the window manager; iconified_ changes later, when the window-state event
// comes back.
Status MainWindow::unminimize() {
  if (!shell_.gtk_window()) return fail("the window is gone");
  gtk_window_deiconify(GTK_WINDOW(shell_.gtk_window()));
  return {};
}

Status MainWindow::set_focus() {
  GtkWidget* w = shell_.gtk_window();
  if (!w) return fail("the window is gone");
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  // A request from the tray carries no input event; without a real time stamp
  // the window manager may refuse to raise the window.
  GdkWindow* gdk = gtk_widget_get_window(w);
  // Outside an input event GTK returns GDK_CURRENT_TIME, which is 0. The server can be asked only
  // through a realised X11 window; in other cases the 0 is passed on.
  if (time == GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk))
    time = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(GTK_WINDOW(w), time);
  return {};
}

// The delete, state and size signals and end_by_signal all report through here. With no handler
// set the event is dropped.
void GtkShell::window_event(WindowEvent event) {
  if (handlers_.window) handlers_.window(event, window_api_);
}

// Needs view_, so build_view must have run. The window becomes the view's owner, and destroying
// the one destroys the other. A missing or undecodable icon leaves the window without one and does
// not stop the start.
void GtkShell::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);

  if (const EmbeddedAsset* icon = find_asset(shell_resources(), "/icon.png")) {
    if (auto png = decompress(*icon)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      // The image is complete only once the loader has been closed, so the pixbuf is fetched after
      // that. It belongs to the loader; the window takes its own reference, which lets the loader
      // go below.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        gtk_window_set_default_icon(pixbuf);
      }
      g_object_unref(loader);
    }
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The handler runs while the window still exists. GTK then destroys it by default, which leads
  // to the destroy handler below.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->window_event(WindowEvent::kCloseRequested);
                     return FALSE;  // the close goes on
                   }),
                   this);
  // The pointers are cleared before the loop is told to quit, so a callback that still arrives
  // finds null and not a dead widget. Quitting the loop is what lets run() return.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     // Other state changes, such as focus or maximising, are skipped. iconified_
                     // is updated before the event goes out, so a handler that calls
                     // is_minimized() sees the new state.
                     if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
                       shell->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       shell->window_event(WindowEvent::kResized);
                     }
                     return FALSE;
                   }),
                   this);
  // GTK may allocate again without a new size, so kResized means that the layout was renewed, not
  // that the size differs.
  g_signal_connect(window_, "size-allocate",
                   G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                     static_cast<GtkShell*>(self)->window_event(WindowEvent::kResized);
                   }),
                   this);
}

// --- tray -------------------------------------------------------------------

void GtkShell::build_tray() {
  // The tray host reads the icon from a file: keep a copy in the user's cache.
  std::string icon_dir = std::string(g_get_user_cache_dir()) + "/" + config_.app_id + "/icons";
  if (const EmbeddedAsset* icon = find_asset(shell_resources(), "/icon.png")) {
    if (auto png = decompress(*icon)) {
      const std::string path = icon_dir + "/" + config_.app_id + ".png";
      gchar* old = nullptr;
      gsize old_size = 0;
      // If the file cannot be read, old stays null and the && stops before a string_view is made
      // from it; g_free accepts null. An identical file is left untouched.
      const bool same = g_file_get_contents(path.c_str(), &old, &old_size, nullptr) &&
                        std::string_view(old, old_size) == *png;
      g_free(old);
      // The folder must exist before the file is written. g_file_set_contents writes a temporary
      // file and renames it, so a tray host does not read half an image. A failure is only
      // printed, and the tray is still built.
      if (!same && (g_mkdir_with_parents(icon_dir.c_str(), 0700) != 0 ||
                    !g_file_set_contents(path.c_str(), png->data(),
                                         static_cast<gssize>(png->size()), nullptr))) {
        g_printerr("vell: could not write the tray icon to %s\n", path.c_str());
      }
    }
  }
  // The icon name equals the file name written above without ".png", which is how the host finds
  // it in the theme path set below.
  indicator_ = APP_INDICATOR(g_object_new(vell_indicator_get_type(), "id", config_.app_id.c_str(),
                                          "category", "ApplicationStatus", "icon-name",
                                          config_.app_id.c_str(), nullptr));
  // Object data can hold only a pointer, so the callback lives on the heap. The last argument
  // deletes it when the indicator is finalised or the entry is replaced.
  g_object_set_data_full(G_OBJECT(indicator_), kDoubleClickData, new std::function<void()>([this] {
                           if (handlers_.tray)
                             handlers_.tray(*this, TrayEvent{TrayEvent::Kind::kDoubleClick, {}});
                         }),
                         [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
  app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
  app_indicator_set_icon_full(indicator_, config_.app_id.c_str(), "");

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* secondary_target = nullptr;
  for (const TrayMenuItem& item : config_.tray_menu) {
    // An item with an empty id stands for a separator: it gets no handler and takes no place in
    // menu_ids_.
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    menu_ids_.push_back(item.id);
    g_object_set_data(G_OBJECT(entry), "vell-item-id", &menu_ids_.back());
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       const auto* id = static_cast<std::string*>(
                           g_object_get_data(G_OBJECT(mi), "vell-item-id"));
                       if (shell->handlers_.tray && id)
                         shell->handlers_.tray(*shell, TrayEvent{TrayEvent::Kind::kMenuItem, *id});
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    // With double_click_item set to "show", the entry whose id is "show" is remembered. If no id
    // matches, the target stays null and no secondary activation is set.
    if (item.id == config_.double_click_item) secondary_target = entry;
  }
  // GTK 3 menu items start hidden; without this the menu would open empty.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // StatusNotifier hosts report no double click; their secondary activation
  // (a middle click on most hosts) stands for it.
  if (secondary_target) app_indicator_set_secondary_activate_target(indicator_, secondary_target);

  g_object_set_data_full(
      G_OBJECT(indicator_), kFallbackData,
      new std::function<void(GtkStatusIcon*)>([this](GtkStatusIcon* icon) {
        // Only handlers that carry the shell as their data are removed from the old icon. The
        // press handler carries the indicator, so it stays connected.
        if (status_icon_) g_signal_handlers_disconnect_by_data(status_icon_, this);
        status_icon_ = icon;
        if (icon)
          g_signal_connect(icon, "notify::embedded",
                           G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                             static_cast<GtkShell*>(self)->update_tray();
                           }),
                           this);
        // Also needed when the icon has gone: status_icon_ is then null, embedded counts as false,
        // and the loss may have to be reported.
        update_tray();
      }),
      [](gpointer f) { delete static_cast<std::function<void(GtkStatusIcon*)>*>(f); });
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->indicator_connected_ = connected != FALSE;
                     shell->update_tray();
                   }),
                   this);
  // An indicator starts passive, which hosts do not show; this is what makes it appear.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  watch_tray_host();
}

// The indicator counts as connected once a StatusNotifier watcher took it, but
// a watcher may run without any host to draw the icon: ask the watcher too.
void GtkShell::watch_tray_host() {
  // GLib calls one of the two callbacks soon after the watch starts, depending on whether the name
  // has an owner, and again at each later change. The first state therefore needs no separate
  // query.
  host_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // A new owner may replace an old one, so the old subscription and pending answers are
        // dropped before this connection is stored.
        shell->forget_watcher();
        shell->watcher_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        // Hosts coming and going, and property changes, from this watcher.
        shell->watcher_signals_ = g_dbus_connection_signal_subscribe(
            bus, owner, nullptr, nullptr, "/StatusNotifierWatcher", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                GVariant*, gpointer data) {
              // The prefix covers both a host registering and a host unregistering, but not the
              // signals about items. The signal is only a cue: the property is read again,
              // whatever the signal carried.
              if (g_str_has_prefix(signal, "StatusNotifierHost") ||
                  g_strcmp0(signal, "PropertiesChanged") == 0)
                static_cast<GtkShell*>(data)->ask_for_host();
            },
            self, nullptr);
        // Signals tell only of later changes, so the present value is asked for as well.
        // Subscribing first leaves no gap in which a change could be missed.
        shell->ask_for_host();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Cancelling comes before the flag is cleared, or a late answer could set it to true again
        // for a watcher that has left.
        shell->forget_watcher();
        shell->host_registered_ = false;
        shell->update_tray();
      },
      this, nullptr);
}

// Works with no watcher stored as well, because the null and zero tests skip what was not set. A
// cancelled GCancellable would make later calls fail at once, so a new one takes its place. The
// connection is released last, as the unsubscribe still needs it.
void GtkShell::forget_watcher() {
  // Answers still on their way are from the watcher that went.
  g_cancellable_cancel(host_cancel_);
  g_object_unref(host_cancel_);
  host_cancel_ = g_cancellable_new();
  if (watcher_bus_ && watcher_signals_)
    g_dbus_connection_signal_unsubscribe(watcher_bus_, watcher_signals_);
  watcher_signals_ = 0;
  g_clear_object(&watcher_bus_);
}

// Starts an asynchronous read of one property; the result arrives in the callback, which stores it
// and lets update_tray draw the conclusion. The timeout of -1 is D-Bus's default.
void GtkShell::ask_for_host() {
  if (!watcher_bus_) return;
  g_dbus_connection_call(
      watcher_bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, host_cancel_,
      +[](GObject* bus, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          // Only a cancelled call returns without reading self. Any other error, such as a
          // timeout, counts as no host.
          if (cancelled) return;  // the shell may be gone
          static_cast<GtkShell*>(self)->host_registered_ = false;
        } else {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // The property arrives inside a variant, so its type is tested before it is read; a
          // value that is not a boolean counts as no host.
          static_cast<GtkShell*>(self)->host_registered_ =
              g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        static_cast<GtkShell*>(self)->update_tray();
      },
      this);
}

// Combines the two ways an icon can be on screen. Connected without a host gives (true && false)
// || false, so not shown; an embedded fallback icon alone is enough for shown.
void GtkShell::update_tray() {
  gboolean embedded = FALSE;
  if (status_icon_) g_object_get(status_icon_, "embedded", &embedded, nullptr);
  const bool shown = (indicator_connected_ && host_registered_) || embedded;
  // Since tray_shown_ starts false, kIconGone is sent only after an icon was really shown, and
  // once for each loss. The field is updated before the handler runs, so tray_icon_shown() already
  // gives the new answer there.
  if (shown == tray_shown_) return;
  tray_shown_ = shown;
  if (!shown && handlers_.tray) handlers_.tray(*this, TrayEvent{TrayEvent::Kind::kIconGone, {}});
}

// --- ending by signal -------------------------------------------------------

void GtkShell::end_by_signal() {
  // What the close button does: the close request, then the window goes and
  // the loop ends.
  if (!window_) return;
  // gtk_widget_destroy sends no delete-event, so the close request is reported by hand. The
  // handler may itself destroy the window, hence the second test before destroying it.
  window_event(WindowEvent::kCloseRequested);
  if (window_) gtk_widget_destroy(window_);
}

// --- theme ------------------------------------------------------------------

std::string GtkShell::current_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (settings)
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
  const char* env = g_getenv("GTK_THEME");
  // A GTK_THEME that is not set is passed as no value, which differs from one set to an empty
  // string. g_object_get returned a copy of the name, freed once the result is built.
  std::string theme(theme_name(prefer_dark, name ? name : "",
                               env ? std::optional<std::string_view>(env) : std::nullopt));
  g_free(name);
  return theme;
}

// Records the theme at the start without sending it; the page asks for it with a kTheme message.
// Later changes are pushed to the page by the callback.
void GtkShell::watch_theme() {
  theme_ = current_theme();
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast; it
  // works only because nothing is captured.
  auto changed = +[](GObject*, GParamSpec*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const std::string theme = shell->current_theme();
    // One switch may notify through both settings; the second call finds the name unchanged and
    // stops here. With no view left, nothing is sent either.
    if (theme == shell->theme_ || !shell->view_) return;
    shell->theme_ = theme;
    const std::string script = "window.__vellShellTheme&&window.__vellShellTheme(" +
                               js_string(shell->key_) + "," + js_string(theme) + ")";
    webkit_web_view_evaluate_javascript(shell->view_, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  };
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), this);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed),
                   this);
}

// --- page -------------------------------------------------------------------

void GtkShell::serve(WebKitURISchemeRequest* request) {
  // Answers each request in full, errors included. A URI that is_page_uri rejects and a path not
  // in the table both end as 404; an entry that cannot be unpacked ends as 500.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset* asset = nullptr;
  if (uri && is_page_uri(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = find_asset(page_, asset_path_for(path ? path : "/"));
  }
  std::string body;
  std::string_view mime = "text/plain";
  int status = 404;
  if (asset) {
    if (auto bytes = decompress(*asset)) {
      body = std::move(bytes).value();
      mime = asset->mime_type;
      status = 200;
    } else {
      status = 500;
    }
  }
  if (status != 200) body = status == 404 ? "Not Found" : "Internal Server Error";

  // g_bytes_new copies the body, so WebKit can read the stream after this function has returned.
  // The stream and then the response keep their own references, which is why each one is released
  // here straight away.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200   ? "OK"
                                        : status == 404 ? "Not Found"
                                                        : "Internal Server Error");
  // A string_view need not end in a null byte, and the C functions below need one.
  const std::string type = std::string(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Text types get a charset: "text/css" is sent as "text/css; charset=utf-8", while "image/png"
  // goes out unchanged.
  const bool text = mime.substr(0, 5) == "text/" || mime == "application/json" ||
                    mime == "image/svg+xml" || mime == "application/manifest+json";
  soup_message_headers_replace(headers, "Content-Type",
                               text ? (type + "; charset=utf-8").c_str() : type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Returns the page API script with the key written in place of its first marker. If the script is
// not found or cannot be unpacked the result is empty, and the page then has no API.
std::string GtkShell::page_api_script() const {
  const EmbeddedAsset* asset = find_asset(shell_resources(), "/page_api.js");
  if (!asset) return {};
  auto text = decompress(*asset);
  if (!text) return {};
  std::string script = std::move(text).value();
  const std::string marker = "@KEY@";
  const std::size_t at = script.find(marker);
  if (at != std::string::npos) script.replace(at, marker.size(), key_);
  return script;
}

void GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (value && jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    if (s) text = s;
    g_free(s);
  }
  // A value that is not a string leaves the text empty and takes the same path through the parser
  // as any other message.
  PageMessage msg = parse_page_message(text, key_);
  if (msg.kind == PageMessage::Kind::kUnauthorized) {
    g_printerr("vell: refused a page call without the command key\n");
    // Never answered; hold the call so that WebKit does not settle it either.
    refused_.push_back(webkit_script_message_reply_ref(reply));
    // The new call is added before the count is tested: the 257th makes the size 257, the oldest
    // is released, and 256 remain.
    if (refused_.size() > kMaxHeldRefusals) {
      webkit_script_message_reply_unref(refused_.front());
      refused_.pop_front();
    }
    return;
  }
  // Answers go to the page as script text (see PageEvents): WebKit's own
  // reply, dropped here unanswered, tells the page's script only that the
  // call arrived.
  if (!msg.id) {
    // An answer is matched to its call by the id, so without one there is nothing to address an
    // answer to.
    g_printerr("vell: refused a page call without an id\n");
    return;
  }
  // Shared because the answer may come long after this function returns: a command's reply
  // callback or an open dialog keeps its own copy until it settles the call.
  auto pending = std::make_shared<PendingCall>(events_, *msg.id);
  switch (msg.kind) {
    case PageMessage::Kind::kMalformed:
      pending->settle(reply_error(msg.error));
      break;
    case PageMessage::Kind::kInvoke:
      if (handlers_.command) {
        handlers_.command(*this, msg.name, std::move(msg.args), [pending](Result<Json> result) {
          pending->settle(result ? reply_ok(*result) : reply_error(result.error()));
        });
      } else {
        pending->settle(reply_error("no command handler"));
      }
      break;
    case PageMessage::Kind::kOpenDialog:
      open_dialog(msg.args, pending);
      break;
    case PageMessage::Kind::kOpenUrl:
      open_url(msg.name, pending);
      break;
    case PageMessage::Kind::kTheme:
      pending->settle(reply_ok(current_theme()));
      break;
    case PageMessage::Kind::kUnauthorized:
      break;
  }
}

// Each path settles the call exactly once. Success means that the desktop accepted the launch, not
// that the link has opened.
void GtkShell::open_url(const std::string& url, std::shared_ptr<PendingCall> pending) {
  if (!link_allowed(url)) {
    pending->settle(reply_error("URL not allowed: " + url));
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    pending->settle(reply_error(std::string("Failed to open ") + url + ": " +
                                (error ? error->message : "unknown error")));
    g_clear_error(&error);
    return;
  }
  pending->settle(reply_ok(nullptr));
}

// Checks the options before any dialog is made. A bad option settles the call with an error and
// returns; otherwise the response handler settles it once the user has chosen or cancelled.
void GtkShell::open_dialog(const Json& opts, std::shared_ptr<PendingCall> pending) {
  auto flag = [&](const char* name) -> Result<bool> {
    // A missing or null option means false, and only a boolean is accepted otherwise. Calling find
    // on a JSON value that is not an object gives end(), so such options mean the defaults.
    const auto it = opts.find(name);
    if (it == opts.end() || it->is_null()) return false;
    if (!it->is_boolean()) return fail(std::string("dialog option ") + name + " must be a boolean");
    return it->get<bool>();
  };
  auto directory = flag("directory");
  auto multiple = flag("multiple");
  if (!directory || !multiple) {
    pending->settle(reply_error(!directory ? directory.error() : multiple.error()));
    return;
  }
  std::string title;
  if (const auto it = opts.find("title"); it != opts.end() && !it->is_null()) {
    if (!it->is_string()) {
      pending->settle(reply_error("dialog option title must be a string"));
      return;
    }
    title = it->get<std::string>();
  }
  std::vector<GtkFileFilter*> filters;
  if (const auto it = opts.find("filters"); it != opts.end() && !it->is_null()) {
    bool ok = it->is_array();
    // A value that is not a list gives an empty loop and falls through to the error below.
    for (const Json& f : ok ? *it : Json::array()) {
      const auto name = f.find("name");
      const auto exts = f.find("extensions");
      if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() ||
          !exts->is_array()) {
        ok = false;
        break;
      }
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name->get_ref<const std::string&>().c_str());
      for (const Json& e : *exts) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        // Patterns match case-sensitively: spell each letter both ways.
        std::string pattern = "*.";
        // "png" becomes "*.[pP][nN][gG]" and "mp3" becomes "*.[mM][pP]3". A wildcard character in
        // the extension turns into "?", which stands for any one character.
        for (char c : e.get<std::string>()) {
          const char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
          if (lo != up) {
            pattern += '[';
            pattern += lo;
            pattern += up;
            pattern += ']';
          } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '?';
          } else {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      // Done even when an extension was bad, so that the clean-up below finds this filter in the
      // list too. Sinking the floating reference makes it one that is owned here.
      g_object_ref_sink(filter);
      filters.push_back(filter);
      if (!ok) break;
    }
    if (!ok) {
      for (GtkFileFilter* f : filters) g_object_unref(f);
      pending->settle(reply_error("dialog option filters must be a list of {name, extensions}"));
      return;
    }
  }

  const bool dir = *directory;
  // A native chooser is not a widget and its parent does not own it; the reference made here is
  // dropped in the response handler.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
      dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
  // A start folder: the recent-files view breaks typed paths in folder mode.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  for (GtkFileFilter* f : filters) {
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
    // The chooser has taken its own reference to the filter.
    g_object_unref(f);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct Ctx {
    std::shared_ptr<PendingCall> pending;
    bool multiple;
  };
  // Owned by the signal connection: its destroy function deletes the context when the connection
  // goes, at the latest with the dialog.
  auto* ctx = new Ctx{std::move(pending), *multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        Json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          Json list = Json::array();
          for (GSList* l = files; l; l = l->next) {
            list.push_back(static_cast<const char*>(l->data));
          }
          g_slist_free_full(files, g_free);
          // With multiple set, one chosen file still gives a list, ["/a"]; without it the answer
          // is the plain string "/a". Cancelling leaves null in both modes.
          if (c->multiple) {
            result = std::move(list);
          } else if (!list.empty()) {
            result = list.front();
          }
        }
        c->pending->settle(reply_ok(result));
        // Comes after the answer, because dropping the dialog can also end the connection that
        // owns the context.
        g_object_unref(d);
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

bool GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Other decisions, such as those about responses, are left to WebKit by returning false. The
  // cast below is valid only for these two types, so this test has to come first.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string target = uri ? uri : "";
  // Only a navigation in the view itself may stay inside. A request for a new window is refused
  // even for the page's own address, so no second view is made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // The view never leaves its origin: allowed links go to the default browser.
  webkit_policy_decision_ignore(decision);
  if (link_allowed(target)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      g_printerr("vell: could not open %s: %s\n", target.c_str(),
                 error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  return true;
}

void GtkShell::build_view() {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context_, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure makes WebKit treat the scheme like https, so the page is a secure context; the next
  // call lets requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = page_api_script();
  const std::string origin_pattern = std::string(kPageOrigin) + "/*";
  // The script contains the key, so it is injected only into the top frame and only for addresses
  // of the page's origin. The null ends the list.
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  // Connected before the handler name is registered, so that no message can arrive without a
  // receiver. Returning TRUE tells WebKit that the call has been taken.
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_user_agent_with_application_details(settings, config_.app_id.c_str(),
                                                          config_.version.c_str());

#ifdef VELL_E2E
  // Test builds only, and only when WebKitWebDriver started the process: it
  // may drive the window's view, and the page's console goes to standard
  // output. (A context that allows automation loads nothing until a session
  // starts.)
  const gboolean automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->config_.app_id.c_str());
          webkit_application_info_set_version(info, 0, 1, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                             // The driver asks for a view to control and gets the window's
                             // existing one, not a new one.
                             return static_cast<GtkShell*>(s)->view_;
                           }),
                           self);
        }),
        this);
  }
#else
  const gboolean automation = FALSE;
#endif
  // The context, content manager and automation flag can be set only at construction, so the view
  // is made with g_object_new and everything above has to be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->decide_policy(d, t);
                   }),
                   this);
  // The conversations live in the application, so a page that lost its web
  // process (a crash, or the kernel ending it for memory) loses nothing by
  // loading again; a blank window would answer nothing.
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
        g_printerr("vell: the page's web process ended (%s); loading the page again\n",
                   reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        webkit_web_view_reload(view);
      }),
      nullptr);
}

// The order matters: handlers are stored before anything can call them, the view exists before the
// window that contains it, and signals are connected before the page loads. Blocks until the
// window is destroyed.
int GtkShell::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  build_view();
  build_window();
  build_tray();
  watch_theme();
  // Lives in this scope, so the signals return to their default action when run() leaves, after
  // the loop has ended.
  const EndSignals signals([this] { end_by_signal(); });
  // The document is loaded as the origin's root, which serves it: client-side
  // routers take the path "/" for their start page.
  const std::string uri = std::string(kPageOrigin) + "/" +
                          (config_.page == "index.html" ? std::string() : config_.page);
  // Connected before the load starts so that an early failure is printed too. Returning FALSE
  // leaves WebKit to show its own error page.
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                  GError* error, gpointer) -> gboolean {
                     g_printerr("vell: the page %s did not load: %s\n", failing_uri,
                                error ? error->message : "unknown error");
                     return FALSE;
                   }),
                   nullptr);
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  gtk_main();
  return 0;
}

// Looks for entries such as "renderD128". A machine without the folder counts as having no render
// node.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir))
    found = found || g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

}  // namespace

Result<std::unique_ptr<Shell>> create_shell(ShellConfig config) {
  // Without a GPU render node WebKit's DMA-BUF renderer leaves the window
  // blank on X servers such as Xvfb; its shared-memory path draws. A value the
  // user set is kept.
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.title.c_str());
  // Unlike gtk_init, this returns false when no display opens and does not end the program, so the
  // caller can print the reason.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("Failed to start the desktop shell: cannot open display '") +
                (display ? display : "") + "'");
  }
  // GTK's start-up derives the window class from the program name with a capital first letter;
  // setting it afterwards makes it match the id exactly.
  gdk_set_program_class(config.app_id.c_str());
  // Made before the shell, so a failure returns an error without any window or tray having been
  // built.
  auto key = make_command_key();
  if (!key) return fail("Failed to start the desktop shell: " + key.error());
  return std::unique_ptr<Shell>(new GtkShell(std::move(config), std::move(key).value()));
}

}  // namespace vell::shell
