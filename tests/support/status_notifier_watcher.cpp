/*
 * Plays the tray host's side of the StatusNotifier protocol on the session bus, so that tests can
 * see which icons programs register and use their menus. A thread started by the constructor owns
 * a private bus connection and a main loop; its handlers append each registered icon to a list
 * that the test's thread reads under the same mutex. The queries about an icon (its process,
 * properties, menu and clicks) run on the calling thread instead, as blocking calls over a second,
 * shared connection. A test waits for an item, reads its menu, finds an entry by label and clicks
 * it by id.
 */
#include "support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>

namespace zorvik::test {

namespace {

// GDBus checks incoming calls against this description before the handlers run, so they can rely
// on the method names, the single string argument and the property names given here. The
// registration below takes the first interface of the node.
constexpr const char* kWatcherXml = R"(<node>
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

struct WatcherCall {
  StatusNotifierWatcher* watcher;
  std::mutex* mutex;
  std::vector<StatusNotifierItemRef>* items;
};

// Runs on the watcher's thread. Both declared methods take one string, so it is unpacked before
// the method is known; registering a host is merely acknowledged.
void watcher_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* call = static_cast<WatcherCall*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    // An icon names its object path (the sender is its bus name) or a bus name of its own.
    StatusNotifierItemRef item = service[0] == '/' ? StatusNotifierItemRef{sender, service}
                                                   : StatusNotifierItemRef{service, "/StatusNotifierItem"};
    {
      // The lock covers the append alone, so it is not held while the signal is sent.
      std::lock_guard lock(*call->mutex);
      call->items->push_back(item);
    }
    // Bus name and path are joined without a separator: sender ":1.42" registering
    // "/StatusNotifierItem" is announced as ":1.42/StatusNotifierItem". The property handler
    // builds its list in the same form.
    const std::string whole = item.bus + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", whole.c_str()), nullptr);
  }
  // Every call is answered, whichever method it was, since the caller may be blocking on the
  // reply; a null value stands for an empty one.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  auto* call = static_cast<WatcherCall*>(data);
  const std::string_view property(name);
  // Reported as true from the start, because an icon may decline to show itself when no host is
  // registered.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // The one declared property left is the list of registered items.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(*call->mutex);
  for (const auto& item : *call->items) g_variant_builder_add(&builder, "s", (item.bus + item.path).c_str());
  return g_variant_builder_end(&builder);
}

// Opened at the first use and kept for the life of the process. It is separate from the watcher's
// own connection, so a blocking call here does not hold up the thread that serves registrations.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A missing key or a value that is not a string gives an empty text. Every underscore is dropped,
// as menus use it to mark the access key: "_Quit" becomes "Quit". Labels must therefore be looked
// up without underscores.
std::string dbusmenu_string(GVariant* properties, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(properties, key, "&s", &value) || !value) return {};
  std::string text;
  for (const char* p = value; *p; ++p)
    if (*p != '_') text.push_back(*p);
  return text;
}

// Converts one (id, properties, children) node and, by recursion, everything below it. The "@"
// formats hand out new references, released at the end; the strings are copied into the entry, so
// the result does not depend on the variant.
DbusMenuEntry dbusmenu_entry(GVariant* node) {
  DbusMenuEntry entry;
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  entry.id = id;
  entry.label = dbusmenu_string(properties, "label");
  entry.type = dbusmenu_string(properties, "type");
  gboolean visible = TRUE;
  // A menu may leave the property out, in which case the entry keeps its default.
  if (g_variant_lookup(properties, "visible", "b", &visible)) entry.visible = visible;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // Each child arrives boxed in a variant of its own, so both the box and its content have to be
  // released.
  while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(dbusmenu_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

}  // namespace

// Returns only once the watcher owns its bus name, or throws. The thread reports through the
// promise, which it may hold by reference because the constructor waits for it.
StatusNotifierWatcher::StatusNotifierWatcher() {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this has to come before the connection and the object are made.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A connection of its own, so that its calls are served on this thread's loop.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = address ? g_dbus_connection_new_for_address_sync(
                                                address,
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, &error)
                                          : nullptr;
    g_free(address);
    GDBusNodeInfo* info = connection ? g_dbus_node_info_new_for_xml(kWatcherXml, &error) : nullptr;
    // Lives on the thread's stack, so the object must be unregistered before the thread's function
    // ends.
    WatcherCall call{this, &mutex_, &items_};
    static const GDBusInterfaceVTable vtable = {watcher_method, watcher_property, nullptr, {}};
    // The object is in place before the name is requested, so a program that reacts to the name
    // finds it there. Calls that arrive before the loop runs wait in the context.
    guint registration = info ? g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                                                  info->interfaces[0], &vtable, &call, nullptr, &error)
                              : 0;
    // One host at a time has the name on the tests' bus: a host waits while another test's has it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    guint32 outcome = 0;
    // Reply 1 means the name is now owned. Because the request does not queue, a name held
    // elsewhere is refused at once and asked for again every 100 ms; a failed call ends the loop.
    while (registration && outcome != 1) {
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!owned) break;
      g_variant_get(owned, "(u)", &outcome);
      g_variant_unref(owned);
      if (outcome == 1) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        start_error_ = "the name org.kde.StatusNotifierWatcher has another owner";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (outcome != 1 && start_error_.empty())
      start_error_ = error ? error->message : "the session bus could not be reached";
    if (error) g_error_free(error);
    // Made even after a failure, since the constructor's error path releases it; made before the
    // promise is set, so that the destructor always has a loop to quit.
    loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value();
    if (start_error_.empty()) g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (info) g_dbus_node_info_unref(info);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
  // The destructor does not run when a constructor throws, so the thread is joined and the loop
  // and context are released here.
  if (!start_error_.empty()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("StatusNotifierWatcher: " + start_error_);
  }
}

// The quit is queued on the watcher's context rather than called directly, so it takes effect even
// if the thread has not entered its loop yet. The join comes before the releases because the
// thread uses the context until its end.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<StatusNotifierItemRef> StatusNotifierWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Asks the bus itself which process owns the item's name; none when the call fails, for instance
// because the icon's program has gone.
std::optional<pid_t> StatusNotifierWatcher::item_process(const StatusNotifierItemRef& item) const {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", item.bus.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Polls every 100 ms for an item with this Id whose process is among `pids`, so icons of other
// programs on the bus are passed over. It works on a copy of the list, leaving the mutex free for
// new registrations. The deadline is checked between rounds only: a slow icon can stretch the
// wait, and zero seconds returns none without looking.
std::optional<StatusNotifierItemRef> StatusNotifierWatcher::wait_for_item(std::string_view id,
                                                                          const std::vector<pid_t>& pids,
                                                                          double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& item : items()) {
      if (property(item, "Id") != std::string(id)) continue;
      const auto pid = item_process(item);
      if (pid && std::find(pids.begin(), pids.end(), *pid) != pids.end()) return item;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::optional<std::string> StatusNotifierWatcher::property(const StatusNotifierItemRef& item, const char* name) const {
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), item.bus.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // "Menu" is an object path and "Id" a string; a value of another type gives none.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<DbusMenuEntry> StatusNotifierWatcher::menu(const StatusNotifierItemRef& item) const {
  auto path = property(item, "Menu");
  if (!path) return {};
  // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all properties.
  // The root itself is not returned, only its children; an empty result can also mean that a call
  // failed.
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), item.bus.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  DbusMenuEntry tree = dbusmenu_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return tree.children;
}

// `entry_id` is the id of an entry from `menu()`. True means that the program answered the event,
// not that the entry's action has finished.
bool StatusNotifierWatcher::click(const StatusNotifierItemRef& item, int entry_id) const {
  auto path = property(item, "Menu");
  if (!path) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), item.bus.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Searches depth first, so a match inside a submenu comes before a later sibling. The pointer
// refers into `entries`, which must outlive it: keep the result of `menu()` in a variable.
const DbusMenuEntry* find_menu_entry(const std::vector<DbusMenuEntry>& entries, std::string_view label) {
  for (const auto& entry : entries) {
    if (entry.label == label) return &entry;
    if (const auto* inner = find_menu_entry(entry.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace zorvik::test
