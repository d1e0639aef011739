/*
 * Looks up a call's name in a fixed route table and runs the matching body in a detached task,
 * which answers through the call's reply. The overlay command's steps return an outcome that
 * either becomes that reply or, for a direct caller, a Result. An unlisted name starts nothing and
 * returns false.
 */
#include "lib/app_commands.h"

#include "bridge/foundation/runtime.h"
#include "lib/app_windows.h"

namespace zorvik::app {

std::string command_error_json(const CommandError& error) {
  OrderedJson value;
  value["kind"] = error.kind;
  value["message"] = error.message;
  return json_text(value);
}

namespace {

using Body = void (*)(CommandCall&);

// Bare success answers null; a failure answers the {kind, message} record.
void answer_status(CommandCall& call, std::expected<void, CommandError> outcome) {
  if (outcome) call.reply->resolve("null");
  else call.reply->reject(command_error_json(outcome.error()));
}

// The first failing step ends the sequence, and its name is put before the message, as in "show:
// ...".
std::expected<void, CommandError> summon_from_wizard(AppShell& app) {
  auto overlay = find_window(app, kOverlayLabel);
  if (!overlay)
    return std::unexpected(CommandError{"overlay_window_missing",
                                        "the overlay window isn't registered on this app instance (this should "
                                        "never happen \u2014 try restarting Quillmere)"});
  if (auto r = overlay->unminimize(); !r) return std::unexpected(CommandError{"show_failed", "unminimize: " + r.error().message});
  if (auto r = overlay->show(); !r) return std::unexpected(CommandError{"show_failed", "show: " + r.error().message});
  if (auto r = overlay->set_focus(); !r) return std::unexpected(CommandError{"show_failed", "set_focus: " + r.error().message});
  // The wizard closes last, so a failure above leaves it open for the user. A missing wizard or a
  // failed close still counts as success, since the overlay is already up.
  if (auto wizard = find_window(app, kWizardLabel)) (void)wizard->close();
  return {};
}

struct Route {
  std::string_view name;
  Body body;
};

constexpr Route kRoutes[] = {
    {"wizard_summon_overlay", [](CommandCall& call) { answer_status(call, summon_from_wizard(*call.app)); }},
};

}  // namespace

Result<void> wizard_summon_overlay(AppShell& app) {
  auto outcome = summon_from_wizard(app);
  if (!outcome) return fail(tool_error_new(outcome.error().kind, outcome.error().message));
  return {};
}

bool dispatch_app_command(CommandCall call) {
  for (const auto& route : kRoutes) {
    if (route.name != call.name) continue;
    const Body body = route.body;
    auto task = runtime::spawn("command:" + call.name,
                               [body, call = std::move(call)](std::stop_token) mutable { body(call); });
    if (!task.valid()) return false;
    // Nobody waits for the task; it owns the moved call, so it can outlive this function.
    task.detach();
    return true;
  }
  return false;
}

}  // namespace zorvik::app
