#include "core/setup/commands.h"

#include "core/setup/breaker.h"
#include "core/setup/self_check.h"
#include "core/setup/wizard.h"
#include "core/setup/wizard_desktop.h"

namespace zorvik::setup {

namespace {

CommandOutcome null_or_rejection(Result<void> outcome) {
  if (auto status = command_status_to_json(std::move(outcome)); !status) return std::unexpected(std::move(status.error()));
  return OrderedJson(nullptr);
}

}  // namespace

CommandOutcome wizard_save_credentials_body(const CommandRequest& call) {
  auto args = arg_record(call, "args", read_save_credentials_args);
  if (!args) return std::unexpected(std::move(args.error()));
  return null_or_rejection(wizard_save_credentials(*args));
}

CommandOutcome wizard_load_credentials_body(const CommandRequest&) {
  return command_answer_to_json(wizard_load_credentials());
}

CommandOutcome wizard_clear_credentials_body(const CommandRequest&) {
  return null_or_rejection(wizard_clear_credentials());
}

CommandOutcome wizard_status_body(const CommandRequest&) { return command_answer_to_json(wizard_status()); }

CommandOutcome wizard_check_permissions_body(const CommandRequest&) { return wizard_check_permissions(); }

CommandOutcome wizard_open_system_settings_body(const CommandRequest& call) {
  auto pane = arg_string(call, "pane");
  if (!pane) return std::unexpected(std::move(pane.error()));
  return null_or_rejection(wizard_open_system_settings(*pane));
}

CommandOutcome wizard_request_microphone_body(const CommandRequest&) {
  return std::unexpected(command_error_rejection(wizard_request_microphone()));
}

CommandOutcome self_check_run_body(const CommandRequest&) { return self_check_report_json(build_self_check_rows()); }

CommandOutcome runtime_corrupt_breaker_state_body(const CommandRequest&) {
  return write_breaker_state(breaker_snapshot());
}

CommandOutcome runtime_corrupt_breaker_reset_body(const CommandRequest&) { return write_breaker_state(breaker_reset()); }

}  // namespace zorvik::setup
