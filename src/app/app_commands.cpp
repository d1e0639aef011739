#include "app/app_commands.h"

#include "app/app_windows.h"

namespace zorvik::app {

namespace {

// `wizard_summon_overlay`: shows and focuses the overlay and closes the wizard.
Result<void> wizard_summon_overlay(foundation::AppShell& app) {
  auto overlay = find_window(app, kOverlayLabel);
  if (!overlay)
    return fail({"overlay_window_missing",
                 "the overlay window isn't registered on this app instance (this should never happen \u2014 try "
                 "restarting Quillmere)"});
  if (auto r = overlay->unminimize(); !r) return fail({"show_failed", "unminimize: " + r.error().message});
  if (auto r = overlay->show(); !r) return fail({"show_failed", "show: " + r.error().message});
  if (auto r = overlay->set_focus(); !r) return fail({"show_failed", "set_focus: " + r.error().message});
  if (auto wizard = find_window(app, kWizardLabel)) (void)wizard->close();
  return {};
}

}  // namespace

// Null on success.
foundation::CommandOutcome wizard_summon_overlay_body(const foundation::CommandRequest& call) {
  if (!call.app)
    return std::unexpected(foundation::command_error_rejection({"overlay_window_missing", "no application handle"}));
  ZORVIK_TRY(foundation::command_status_to_json(wizard_summon_overlay(*call.app)));
  return OrderedJson(nullptr);
}

}  // namespace zorvik::app
