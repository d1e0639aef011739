#include "app/app_commands.h"

#include "app/app_windows.h"

namespace zorvik::app {

namespace {

std::expected<void, CommandError> summon_from_wizard(AppShell& app) {
  auto overlay = find_window(app, kOverlayLabel);
  if (!overlay)
    return std::unexpected(CommandError{"overlay_window_missing",
                                        "the overlay window isn't registered on this app instance (this should "
                                        "never happen \u2014 try restarting Quillmere)"});
  if (auto r = overlay->unminimize(); !r) return std::unexpected(CommandError{"show_failed", "unminimize: " + r.error().message});
  if (auto r = overlay->show(); !r) return std::unexpected(CommandError{"show_failed", "show: " + r.error().message});
  if (auto r = overlay->set_focus(); !r) return std::unexpected(CommandError{"show_failed", "set_focus: " + r.error().message});
  if (auto wizard = find_window(app, kWizardLabel)) (void)wizard->close();
  return {};
}

}  // namespace

Result<void> wizard_summon_overlay(AppShell& app) {
  auto outcome = summon_from_wizard(app);
  if (!outcome) return fail(tool_error_new(outcome.error().kind, outcome.error().message));
  return {};
}

CommandOutcome wizard_summon_overlay_body(const CommandCall& call) {
  if (!call.app) return std::unexpected(command_error_rejection({"overlay_window_missing", "no application handle"}));
  auto status = command_status_to_json(summon_from_wizard(*call.app));
  if (!status) return std::unexpected(std::move(status.error()));
  return OrderedJson(nullptr);
}

}  // namespace zorvik::app
