/*
 * Runs a command called by a page, trying the window commands, the application commands, the table
 * here and the resource commands in turn, and rejecting a name that none of them takes. Window
 * entries in the table are made by wrappers that find the target window, call a small GTK function
 * and send the reply. Opening a link and the updater's operations go to the blocking pool instead;
 * their handlers return at once and the reply, held by the task, is answered from there.
 */
#include "desktop/builtin_commands.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

#include "app/app_windows.h"
#include "app/command_permissions.h"
#include "base/json.h"
#include "core/launcher/os_handler.h"
#include "core/setup/updates.h"
#include "desktop/app_commands.h"
#include "desktop/resource_commands.h"
#include "desktop/web_shell.h"
#include "desktop/window_commands.h"
#include "platform/runtime.h"

namespace zorvik::desktop {

namespace {

using Handler = std::function<void(WebShell&, app::CommandCall&)>;

void resolve(app::CommandCall& call, const Json& value) { call.reply->resolve(json_text(value)); }
// For plain messages, which become a JSON string. Rejections that are already structured go to the
// reply directly.
void reject(app::CommandCall& call, const std::string& message) { call.reply->reject(json_quote(message)); }

// The window a call targets: its "label" argument, else the calling window.
GtkWindow* target_window(WebShell& shell, app::CommandCall& call) {
  // A "label" that is missing or not a string falls back to the caller: a call from window A with
  // label B acts on B, and with label 5 it acts on A. A null return means the call has already
  // been rejected, so callers must not answer again.
  std::string label = call.window_label;
  if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) label = it->get<std::string>();
  GtkWindow* window = shell.window_widget(label);
  if (!window) reject(call, "window not found: " + label);
  return window;
}

// Wraps an operation that has no result of its own. It takes a plain function pointer, so a lambda
// passed here cannot capture anything.
Handler window_action(void (*op)(GtkWindow*)) {
  return [op](WebShell& shell, app::CommandCall& call) {
    if (GtkWindow* w = target_window(shell, call)) {
      // The operation may destroy the window, as close does, so w must not be used after this
      // line.
      op(w);
      resolve(call, nullptr);
    }
  };
}

// Like window_action, but what the query returns is the answer itself. The query runs only when a
// window was found, so it never gets null.
Handler window_query(Json (*query)(GtkWindow*)) {
  return [query](WebShell& shell, app::CommandCall& call) {
    if (GtkWindow* w = target_window(shell, call)) resolve(call, query(w));
  };
}

// A widget has no GdkWindow until it is realized, and then each state reads as false. With a mask
// of several bits, one that is set is enough.
bool has_state(GtkWindow* w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

void open_external(WebShell&, app::CommandCall& call) {
  auto it = call.args.find("path");
  if (it == call.args.end() || !it->is_string())
    return reject(call, "command plugin:shell|open missing required key path");
  std::string target = it->get<std::string>();
  // Checked before the task is started, so a refused target never reaches the system's handler.
  if (!app::shell_open_target_allowed(target))
    return reject(call, "only mail, telephone and web links may be opened: " + target);
  // The launcher's handler waits for the hand-over, bounded; the window's loop does not wait.
  auto opening =
      platform::spawn_blocking("shell-open", [reply = call.reply, target = std::move(target)](std::stop_token) {
        // Runs on a pool thread after the handler may have returned, so the task owns copies of
        // the reply and the target and keeps no reference to the call.
        auto opened = launcher::launch_via_os_handler(launcher::LaunchTarget::url, target);
        if (opened) {
          // The reply takes JSON text, so this is the JSON value null and not a string.
          reply->resolve("null");
        } else {
          reply->reject(json_quote(opened.error().message));
        }
      });
  // Nobody waits for the task; the page learns the outcome from the reply alone.
  opening.detach();
}

// The updater's operations reach outside and may take minutes: they run on the blocking pool and
// answer the page from there. Events of the install go to every page.
Handler updater_operation(Result<OrderedJson> (*op)(const foundation::EventSink&)) {
  // Turns an updater function into a handler. Each operation gets the event sink, though check and
  // download ignore it.
  return [op](WebShell& shell, app::CommandCall& call) {
    // Adapts the sink's JSON payload to the text that the shell's emit takes.
    foundation::EventSink events = [&shell](std::string_view event, const Json& payload) -> Result<void> {
      return shell.emit(event, json_text(payload));
    };
    auto running = platform::spawn_blocking("updater", [reply = call.reply, op, events](std::stop_token) {
      auto outcome = op(events);
      if (outcome) {
        reply->resolve(json_text(*outcome));
      } else {
        // Unlike the reject helper, this sends the rejection built from the whole error and not
        // only its message.
        reply->reject(json_text(foundation::command_error_rejection(outcome.error())));
      }
    });
    running.detach();
  };
}

// Fits operations without a result to the signature updater_operation expects: an error is passed
// on and success becomes JSON null.
Result<OrderedJson> answered_null(Result<void> outcome) {
  ZORVIK_TRY(std::move(outcome));
  return OrderedJson(nullptr);
}

// Built at the first call and shared afterwards. A name that the window or application commands
// also take would not reach its entry here, since those are tried first.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"plugin:app|version", [](WebShell& s, app::CommandCall& c) { resolve(c, s.context().version); }},
      {"plugin:app|name", [](WebShell& s, app::CommandCall& c) { resolve(c, s.context().product_name); }},
      {"plugin:app|identifier", [](WebShell& s, app::CommandCall& c) { resolve(c, s.context().identifier); }},
      {"plugin:app|shell_version",
       [](WebShell&, app::CommandCall& c) {
         // These functions report the library loaded at run time, not the headers compiled
         // against. Parts 1, 2 and 3 give "webkitgtk 1.2.3".
         resolve(c, "webkitgtk " + std::to_string(webkit_get_major_version()) + "." +
                        std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
       }},
      {"plugin:app|supports_multiple_windows", [](WebShell&, app::CommandCall& c) { resolve(c, true); }},
      {"plugin:window|show", window_action([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); })},
      {"plugin:window|hide", window_action([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); })},
      {"plugin:window|close", window_action([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); })},
      {"plugin:window|minimize", window_action([](GtkWindow* w) { gtk_window_iconify(w); })},
      {"plugin:window|unminimize", window_action([](GtkWindow* w) { gtk_window_deiconify(w); })},
      {"plugin:window|maximize", window_action([](GtkWindow* w) { gtk_window_maximize(w); })},
      {"plugin:window|unmaximize", window_action([](GtkWindow* w) { gtk_window_unmaximize(w); })},
      {"plugin:window|set_focus",
       window_action([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); })},
      {"plugin:window|is_visible",
       window_query([](GtkWindow* w) -> Json { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; })},
      {"plugin:window|is_focused", window_query([](GtkWindow* w) -> Json { return window_has_focus(w); })},
      {"plugin:window|is_minimized",
       window_query([](GtkWindow* w) -> Json { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); })},
      {"plugin:window|is_maximized",
       window_query([](GtkWindow* w) -> Json { return has_state(w, GDK_WINDOW_STATE_MAXIMIZED); })},
      {"plugin:window|title",
       window_query([](GtkWindow* w) -> Json { return gtk_window_get_title(w) ? gtk_window_get_title(w) : ""; })},
      {"plugin:window|inner_size", window_query([](GtkWindow* w) -> Json {
         // GTK counts in application pixels: a window 800 wide on a display scaled by 2 is
         // reported as 800, not 1600.
         int width = 0, height = 0;
         gtk_window_get_size(w, &width, &height);
         return Json{{"height", height}, {"width", width}};
       })},
      {"plugin:event|emit",
       [](WebShell& s, app::CommandCall& c) {
         // Unlike emit_to, which names one window, this sends to every page. The name is checked
         // for being a string and for not being reserved to the shell.
         auto event = c.args.find("event");
         if (event == c.args.end() || !event->is_string())
           return reject(c, "command plugin:event|emit missing required key event");
         if (app::event_raised_by_shell(event->get<std::string>()))
           return reject(c,
                         "the event " + event->get<std::string>() + " is raised by the shell alone, never by a page");
         // Leaving the payload out is allowed and reaches the listeners as null.
         auto payload = c.args.find("payload");
         const std::string text = payload == c.args.end() ? "null" : json_text(*payload);
         if (auto r = s.emit(event->get<std::string>(), text); !r) return reject(c, r.error().message);
         resolve(c, nullptr);
       }},
      // Listening happens inside the page: events reach every page.
      {"plugin:event|listen", [](WebShell&, app::CommandCall& c) { resolve(c, nullptr); }},
      {"plugin:event|unlisten", [](WebShell&, app::CommandCall& c) { resolve(c, nullptr); }},
      {"plugin:deep-link|get_current", [](WebShell&, app::CommandCall& c) { resolve(c, nullptr); }},
      {"plugin:shell|open", open_external},
      {"plugin:updater|check",
       updater_operation([](const foundation::EventSink&) { return setup::shell_updater_check(); })},
      {"plugin:updater|download",
       updater_operation([](const foundation::EventSink&) { return answered_null(setup::shell_updater_download()); })},
      {"plugin:updater|install", updater_operation([](const foundation::EventSink& events) {
         return answered_null(setup::shell_updater_install(events));
       })},
      {"plugin:updater|download_and_install", updater_operation([](const foundation::EventSink& events) {
         return answered_null(setup::shell_updater_download_and_install(events));
       })},
      {"plugin:process|exit",
       [](WebShell& s, app::CommandCall& c) {
         // A code that is missing or not an integer leaves 0: 3 exits with 3, while "3" in quotes
         // exits with 0.
         int code = 0;
         if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer()) code = it->get<int>();
         // Answered before the exit is requested, so the reply does not depend on how far the
         // shell has already ended.
         resolve(c, nullptr);
         s.request_exit(code);
       }},
  };
  return table;
}

}  // namespace

// The order matters: run_window_command and run_app_command report whether they took the call, and
// the short circuit stops at the first that did. The call is held by value here and lent to each
// stage by reference, so a stage that declines must leave it usable for the next.
void run_builtin_command(WebShell& shell, app::CommandCall call) {
  if (run_window_command(shell, call) || run_app_command(shell, call)) return;
  const auto& table = handlers();
  if (auto it = table.find(call.name); it != table.end()) {
    it->second(shell, call);
    return;
  }
  // Images, menus, paths, resources and tray icons.
  if (auto outcome = answer_resource_command(app::command_request(call))) {
    // Two layers: the outer value says that the name was a resource command, the inner one holds
    // its result or its error. An empty outer value falls through to the rejection at the end, so
    // an unknown name still gets an answer.
    if (*outcome)
      call.reply->resolve(json_text(**outcome));
    else
      call.reply->reject(json_text(outcome->error()));
    return;
  }
  // Granted to the pages but not part of this shell yet.
  reject(call, call.name + ": not available in this build");
}

}  // namespace zorvik::desktop
