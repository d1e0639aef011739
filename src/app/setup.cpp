#include "app/setup.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/app_windows.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/profile.h"
#include "core/foundation/paths.h"
#include "core/ledger/abandoned_executions.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::app {

FirstWindow decide_first_window(bool demo, bool has_credentials, const std::function<bool()>& profile_exists) {
  if (demo) return FirstWindow::overlay;
  if (has_credentials && profile_exists && profile_exists()) return FirstWindow::overlay;
  if (has_credentials) return FirstWindow::wizard_personalize;
  return FirstWindow::wizard_start;
}

void open_first_window(AppShell& app, FirstWindow choice) {
  switch (choice) {
    case FirstWindow::overlay:
      if (auto wizard = find_window(app, kWizardLabel)) (void)wizard->close();
      if (auto overlay = find_window(app, kOverlayLabel)) {
        (void)overlay->show();
        (void)overlay->set_focus();
      }
      return;
    case FirstWindow::wizard_personalize:
      diagnostic_line("startup", "credentials + perms present but no profile yet \u2014 opening wizard at personalize step");
      open_wizard_at_route(app, "personalize");
      return;
    case FirstWindow::wizard_start:
      open_wizard_at_route(app, "");
      return;
  }
}

bool profile_names_user() {
  return !unicode::trim_white_space(authority::load_profile().user.name).empty();
}

void close_abandoned_tool_executions() {
  // Off the main thread: it opens the ledger and reads the saved account.
  runtime::spawn_blocking("ledger-start", [](std::stop_token) {
    auto report = ledger::close_abandoned_executions_at_start();
    if (!report) {
      diagnostic_line("ledger", "closing abandoned tool executions failed: " + report.error().code + ": " +
                                    report.error().message);
    } else if (report->closed > 0 || report->other_key > 0) {
      diagnostic_line("ledger", fmt::format("closed {} tool executions left by ended processes as indeterminate; {} left "
                                            "open (not of the saved account)",
                                            report->closed, report->other_key));
    }
  }).detach();
}

Result<void> setup_application(const AppHandle& app, bool demo, const SetupSteps& steps) {
  if (const auto dir = data_dir()) (void)platform::create_private_directories(*dir / "workspace");
  close_abandoned_tool_executions();
  if (steps.tray && steps.tray() == TrayOutcome::image_invalid)
    return fail(tool_error_new("invalid_image", "the tray icon image does not decode"));
  if (steps.global_shortcuts) steps.global_shortcuts();
  const bool has_credentials = steps.credential_probe && steps.credential_probe();
  if (steps.loopback_endpoint) steps.loopback_endpoint();
  if (steps.background_tasks) steps.background_tasks();

  std::weak_ptr<AppShell> weak = app;
  app->listen("zorvik:reopen-wizard", [weak](const std::string& payload) {
    if (auto shell = weak.lock()) on_reopen_wizard(*shell, payload);
  });
  app->listen("deep-link://new-url", [weak](const std::string& payload) {
    if (auto shell = weak.lock()) handle_deep_link_url(*shell, payload);
  });

  open_first_window(*app, decide_first_window(demo, has_credentials, steps.profile_exists));
  return {};
}

}  // namespace zorvik::app
