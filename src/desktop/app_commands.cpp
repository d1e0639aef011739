/*
 * Looks a page's call up by command name in a static table and runs the matching handler, which
 * answers through the call's reply; it also replaces the running program with a fresh start of
 * itself. The helpers that read an event name or a target send the rejection themselves, so an
 * empty result tells the handler to return without a second answer. Listener counts sit in one
 * process-wide map without a lock, which ties the handlers to the main thread. The restart command
 * merely asks the shell; restart_in_place does the work once the event loop has ended.
 */
#include "desktop/app_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/app_windows.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "core/foundation/command_call.h"
#include "core/setup/updates.h"
#include "desktop/web_shell.h"
#include "platform/process_image.h"
#include "platform/system.h"

namespace zorvik::desktop {

namespace {

using AppPartHandler = std::function<void(WebShell&, app::CommandCall&)>;

// Listeners a page may register at once, over both windows: they cost memory and are never
// called here, so a page that registers without end is stopped.
constexpr std::size_t kAppListenerLimit = 1024;
// Compared with std::string::size, so it counts bytes: a name of 256 passes the length test and
// one of 257 is refused.
constexpr std::size_t kAppEventNameLimit = 256;

void app_command_answer(app::CommandCall& call, const Json& value) { call.reply->resolve(json_text(value)); }
void app_command_refuse(app::CommandCall& call, const OrderedJson& value) { call.reply->reject(json_text(value)); }
// The text is quoted into a JSON string, because the reply takes JSON text and not a bare message.
void app_command_refuse_text(app::CommandCall& call, const std::string& message) {
  call.reply->reject(json_quote(message));
}

// An event name argument: a string the shell can deliver.
std::optional<std::string> app_event_name(app::CommandCall& call) {
  const auto request = app::command_request(call);
  auto name = foundation::arg_string(request, "event");
  if (!name) {
    app_command_refuse(call, name.error());
    return std::nullopt;
  }
  if (name->size() > kAppEventNameLimit || !valid_event_name(*name)) {
    app_command_refuse(call, foundation::invalid_arg_rejection(
                                 request, "event", "an event name is 1 to 256 letters, digits and -/:_. characters"));
    return std::nullopt;
  }
  // The string sits inside a result of another type than the returned optional, so it is moved out
  // by hand; returning *name alone would copy it.
  return std::move(*name);
}

// The application events of the phone systems (a back button, the app coming back): none comes
// on this platform, so a listener is kept, to be removed again, and never called. Main thread.
std::map<std::pair<std::string, std::string>, std::size_t>& app_listeners() {
  // Maps window label and event name to the number of registrations. An entry that stays has a
  // count above zero, since removal erases it at zero. The map is never deleted, so no destructor
  // runs for it at exit.
  static auto* listeners = new std::map<std::pair<std::string, std::string>, std::size_t>;
  return *listeners;
}

// Each window's own: one page that registers without end cannot take the other's share.
std::size_t app_listener_count(const std::string& window) {
  // Adds up registrations, not distinct names: three of one event and two of another in the same
  // window make 5.
  std::size_t count = 0;
  for (const auto& [key, n] : app_listeners())
    if (key.first == window) count += n;
  return count;
}

void register_app_listener(WebShell&, app::CommandCall& call) {
  auto event = app_event_name(call);
  if (!event) return;
  // Tested before the increment: with 1023 registered the call passes and makes 1024, and the next
  // one is refused.
  if (app_listener_count(call.window_label) >= kAppListenerLimit)
    return app_command_refuse_text(call, call.name + ": too many listeners are registered");
  ++app_listeners()[{call.window_label, *event}];
  app_command_answer(call, nullptr);
}

// Removing a listener that was never registered is no error: it changes nothing and is answered
// with null like a real removal.
void remove_app_listener(WebShell&, app::CommandCall& call) {
  auto event = app_event_name(call);
  if (!event) return;
  auto& listeners = app_listeners();
  // The decrement runs only for an entry that was found, so the unsigned count cannot wrap below
  // zero. After two registrations the first removal leaves 1 and the second erases the entry.
  if (auto it = listeners.find({call.window_label, *event}); it != listeners.end() && --it->second == 0)
    listeners.erase(it);
  app_command_answer(call, nullptr);
}

// The window an event target names: a label, or an object with its "label".
std::optional<std::string> emit_target_label(app::CommandCall& call) {
  const auto request = app::command_request(call);
  auto target = foundation::arg_value(request, "target");
  if (!target) {
    app_command_refuse(call, target.error());
    return std::nullopt;
  }
  // The label is returned as given; whether such a window exists is for the caller to check.
  if (target->is_string()) return target->get<std::string>();
  if (target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) return label->get<std::string>();
  }
  app_command_refuse(
      call, foundation::invalid_arg_rejection(request, "target", "expected a window label or an object with a label"));
  return std::nullopt;
}

// The checks run in a fixed order: target, event name, shell-only events, then the window. The
// first that fails answers the call, so a page sees one reason at a time.
void emit_to_one_page(WebShell& shell, app::CommandCall& call) {
  auto label = emit_target_label(call);
  if (!label) return;
  auto event = app_event_name(call);
  if (!event) return;
  if (app::event_raised_by_shell(*event))
    return app_command_refuse_text(call, "the event " + *event + " is raised by the shell alone, never by a page");
  // A missing payload is sent as JSON null, so the receiving page gets valid JSON either way.
  auto payload = call.args.find("payload");
  const std::string text = payload == call.args.end() ? "null" : json_text(*payload);
  if (!shell.window_widget(*label)) return app_command_refuse_text(call, "window not found: " + *label);
  if (auto sent = shell.emit_to(*label, *event, text); !sent)
    return app_command_refuse_text(call, sent.error().message);
  app_command_answer(call, nullptr);
}

const std::map<std::string, AppPartHandler, std::less<>>& app_command_table() {
  static const std::map<std::string, AppPartHandler, std::less<>> table = {
      {"plugin:app|bundle_type",
       [](WebShell&, app::CommandCall& c) {
         // An unknown bundle type is an ordinary answer, null, and not a rejection.
         const auto type = setup::shell_bundle_type();
         app_command_answer(c, type ? Json(*type) : Json(nullptr));
       }},
      {"plugin:app|register_listener", register_app_listener},
      {"plugin:app|remove_listener", remove_app_listener},
      {"plugin:event|emit_to", emit_to_one_page},
      {"plugin:process|restart",
       [](WebShell& s, app::CommandCall& c) {
         // The answer goes out before the restart is asked for, so that the page has its reply
         // before the shell begins to end.
         app_command_answer(c, nullptr);
         s.request_restart();
       }},
  };
  return table;
}

}  // namespace

// False means the name is not in the table and the call is still unanswered, so the caller may try
// elsewhere. True covers rejected calls too.
bool run_app_command(WebShell& shell, app::CommandCall& call) {
  const auto& table = app_command_table();
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  it->second(shell, call);
  return true;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !app::is_app_deep_link_scheme(args[i])) kept.push_back(args[i]);
  return kept;
}

namespace {

// _Exit runs no exit handlers or static destructors and need not flush stdio, hence the explicit
// flush of all output streams before it.
[[noreturn]] void restart_failed(const std::string& reason) {
  diagnostic_line("process", "restart failed: " + reason);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void restart_in_place(const std::vector<std::string>& args) {
  const auto folder = platform::executable_folder();
  if (!folder) restart_failed("cannot name the program's folder: " + folder.error().message());
  if (args.empty()) restart_failed("the program's arguments are unknown");
  // WebKit's web and network processes would otherwise stay children of the new program, which
  // never waits for them.
  platform::end_child_processes("WebKit", std::chrono::seconds(3));
  // The path is built from the executable's own folder, so it does not depend on args[0] or the
  // current directory.
  const auto program = *folder / "zorvik-studio";
  // Replacing the process image discards whatever stdio still holds in its buffers, so it is
  // written out first.
  std::fflush(nullptr);
  // A successful replacement does not return; getting past this call means it failed, and the
  // value is the reason.
  const auto failed = platform::replace_process(program, restart_arguments(args), platform::child_environment());
  restart_failed(program.string() + ": " + failed.message());
}

}  // namespace zorvik::desktop
