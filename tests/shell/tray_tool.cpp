// The test desktop's side of the tray: a StatusNotifierWatcher that tray icons
// register with, and a client that reads an icon's menu and clicks it over
// D-Bus, as a tray host would.
//
//   vell_test_tray watch <state file> [no-host] serve the watcher (until killed);
//                                              prints "watching" once it owns its name;
//                                              no-host: it reports no tray host
//   vell_test_tray menu <state file>           print the icon's title, tooltip and menu as JSON
//   vell_test_tray click <state file> <label>  click the menu item with that label
//   vell_test_tray secondary <state file>      the host's secondary activation
//
// The state file holds "<bus name> <object path>" of the last registered icon.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// watch() parses this at run time, and GDBus checks incoming calls against it. A method not
// declared here, or arguments of another type, never reach on_method, which is why the handlers
// unpack without checks.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The GDBus callbacks are registered with null user data, so they share their state through these
// globals. main and watch() fill in g_host and g_state_file before the main loop starts.
std::string g_state_file;
std::vector<std::string> g_items;
bool g_host = true;

// Both declared methods have no out arguments, so one empty reply at the end serves both. Only the
// registration of an item changes state; a host's registration is just acknowledged.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it must not be freed and is used only inside this
    // call.
    g_variant_get(params, "(&s)", &service);
    // Items may register with a path, a bus name or an empty string. From sender ":1.42",
    // "/org/app/Item" gives ":1.42" and that path, while "org.app.Tray" gives that name and
    // "/StatusNotifierItem". An empty string keeps both defaults.
    std::string bus = sender, path = "/StatusNotifierItem";
    if (service && service[0] == '/') {
      path = service;
    } else if (service && *service) {
      bus = service;
    }
    g_items.push_back(bus + path);
    // Writing beside the target and renaming over it means a reader sees either the previous line
    // or the whole new one. The unnamed stream is closed at the end of its statement, so the text
    // is written out before the rename.
    const std::string tmp = g_state_file + ".tmp";
    std::ofstream(tmp) << bus << " " << path << "\n";
    std::rename(tmp.c_str(), g_state_file.c_str());
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (bus + path).c_str()), nullptr);
  }
  // The reply goes out after the state file is written, so an icon whose call has returned is
  // already visible to the other modes.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : g_items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
  // ProtocolVersion is the one declared property left at this point, so it needs no name test.
  return g_variant_new_int32(0);
}

int watch(const std::string& state_file) {
  g_state_file = state_file;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::cerr << "vell_test_tray: " << error->message << "\n";
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that reacts to the name
  // appearing finds the object in place.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // "watching" on standard output once tray icons can find the watcher.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("watching\n");
        // Standard output is block-buffered when it is a pipe. Without the flush a waiting script
        // would not see the line while the loop keeps running.
        std::fflush(stdout);
      },
      nullptr, nullptr, nullptr);
  // The loop dispatches the callbacks above, and nothing quits it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

struct Item {
  std::string bus, path;
};

bool read_item(const std::string& state_file, Item& item) {
  std::ifstream in(state_file);
  // Extraction splits on whitespace, which neither bus names nor object paths contain. A missing
  // file or one with fewer than two words gives false.
  return static_cast<bool>(in >> item.bus >> item.path);
}

// Returns a reference the caller must release, or null after printing the error. A reply that does
// not match reply_type is an error too, so callers can unpack the result unchecked; a null
// reply_type accepts any reply. The wait is limited to 5000 ms.
GVariant* call(GDBusConnection* bus, const Item& item, const char* path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, item.bus.c_str(), path, iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::cerr << "vell_test_tray: " << method << ": " << error->message << "\n";
    g_error_free(error);
  }
  return r;
}

std::string string_property(GDBusConnection* bus, const Item& item, const char* name) {
  GVariant* r = call(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return {};
  GVariant* v = nullptr;
  // Unpacking "v" yields a new reference to the inner value, so both v and r are released below.
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  } else {
    // Values that are neither strings nor object paths, such as a structured tooltip, are returned
    // in GVariant text form.
    gchar* text = g_variant_print(v, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The top-level entries of the icon's menu: id, label, type, visible.
nlohmann::json menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu_path) {
  nlohmann::json out = nlohmann::json::array();
  const gchar* no_props[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
  // for all properties.
  GVariant* r = call(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))");
  if (!r) return out;
  // Child 0 of the reply is the layout's revision and child 1 the root node. A node is (id,
  // properties, children), hence index 2 next.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // A menu may leave out properties that have their default value, so the entry starts with the
    // defaults and the lookups overwrite only what was sent.
    nlohmann::json e = {{"id", id}, {"label", ""}, {"type", "standard"}, {"visible", true}};
    const gchar* s = nullptr;
    // "&s" points into props, so the text is copied into the JSON before props is released.
    if (g_variant_lookup(props, "label", "&s", &s)) e["label"] = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e["type"] = s;
    gboolean visible = TRUE;
    if (g_variant_lookup(props, "visible", "b", &visible)) e["visible"] = visible != FALSE;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vell_test_tray watch|menu|click|secondary <state file> [label]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string state_file = argv[2];
  if (mode == "watch") {
    // This has to be settled before watch() starts to answer property reads, as it does not return
    // in normal use.
    g_host = !(argc == 4 && std::string(argv[3]) == "no-host");
    return watch(state_file);
  }

  Item item;
  if (!read_item(state_file, item)) {
    std::cerr << "vell_test_tray: no tray icon has registered\n";
    return 1;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  if (mode == "secondary") {
    GVariant* r = call(bus, item, item.path.c_str(), "org.kde.StatusNotifierItem",
                       "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    return r ? 0 : 1;
  }
  const std::string menu_path = string_property(bus, item, "Menu");
  if (mode == "menu") {
    nlohmann::json out = {{"title", string_property(bus, item, "Title")},
                          {"tooltip", string_property(bus, item, "ToolTip")},
                          {"icon", string_property(bus, item, "IconName")},
                          {"menu", menu_entries(bus, item, menu_path)}};
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (mode == "click" && argc == 4) {
    // The first top-level entry with exactly this label is clicked, even if it is marked
    // invisible. Submenu entries are not searched.
    for (const auto& e : menu_entries(bus, item, menu_path)) {
      if (e["label"] != argv[3]) continue;
      GVariant* r =
          call(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", e["id"].get<int>(), "clicked", g_variant_new_int32(0), 0u),
               nullptr);
      return r ? 0 : 1;
    }
    std::cerr << "vell_test_tray: no menu item labelled " << argv[3] << "\n";
    return 1;
  }
  std::cerr << "vell_test_tray: unknown mode " << mode << "\n";
  return 2;
}
