#include "core/setup/commands.h"

#include "core/setup/breaker.h"
#include "core/setup/runtime_snapshots.h"
#include "core/setup/self_check.h"
#include "core/setup/wizard.h"
#include "core/setup/wizard_desktop.h"

namespace zorvik::setup {

namespace {

foundation::CommandOutcome null_or_rejection(Result<void> outcome) {
  if (auto status = foundation::command_status_to_json(std::move(outcome)); !status)
    return std::unexpected(std::move(status.error()));
  return OrderedJson(nullptr);
}

}  // namespace

foundation::CommandOutcome wizard_save_credentials_body(const foundation::CommandRequest& call) {
  auto args = foundation::arg_record(call, "args", read_save_credentials_args);
  if (!args) return std::unexpected(std::move(args.error()));
  return null_or_rejection(wizard_save_credentials(*args));
}

foundation::CommandOutcome wizard_load_credentials_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(wizard_load_credentials());
}

foundation::CommandOutcome wizard_clear_credentials_body(const foundation::CommandRequest&) {
  return null_or_rejection(wizard_clear_credentials());
}

foundation::CommandOutcome wizard_status_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(wizard_status());
}

foundation::CommandOutcome wizard_check_permissions_body(const foundation::CommandRequest&) {
  return wizard_check_permissions();
}

foundation::CommandOutcome wizard_open_system_settings_body(const foundation::CommandRequest& call) {
  auto pane = foundation::arg_string(call, "pane");
  if (!pane) return std::unexpected(std::move(pane.error()));
  return null_or_rejection(wizard_open_system_settings(*pane));
}

foundation::CommandOutcome wizard_request_microphone_body(const foundation::CommandRequest&) {
  return std::unexpected(foundation::command_error_rejection(wizard_request_microphone()));
}

foundation::CommandOutcome self_check_run_body(const foundation::CommandRequest&) {
  return self_check_report_json(build_self_check_rows());
}

foundation::CommandOutcome runtime_corrupt_breaker_state_body(const foundation::CommandRequest&) {
  return write_breaker_state(breaker_snapshot());
}

foundation::CommandOutcome runtime_corrupt_breaker_reset_body(const foundation::CommandRequest&) {
  return write_breaker_state(breaker_reset());
}

foundation::CommandOutcome agent_runtime_list_recoverable_snapshots_body(const foundation::CommandRequest&) {
  auto listed = list_recoverable_snapshots();
  if (!listed) return std::unexpected(foundation::command_error_rejection(listed.error()));
  OrderedJson out = OrderedJson::array();
  for (const RecoverableSnapshot& snapshot : *listed) out.push_back(snapshot.to_json());
  return out;
}

foundation::CommandOutcome agent_runtime_restore_from_snapshot_body(const foundation::CommandRequest& call) {
  auto args = foundation::arg_record(call, "args", read_restore_snapshot_args);
  if (!args) return std::unexpected(std::move(args.error()));
  auto restored = restore_from_snapshot(*args);
  if (!restored) return std::unexpected(foundation::command_error_rejection(restored.error()));
  return restored->to_json();
}

foundation::CommandOutcome agent_runtime_dismiss_snapshot_body(const foundation::CommandRequest& call) {
  auto path = foundation::arg_string(call, "snapshotPath");
  if (!path) return std::unexpected(std::move(path.error()));
  return null_or_rejection(dismiss_snapshot(*path));
}

}  // namespace zorvik::setup
