/*
 * Adapts the setup operations to the front end's command calls. Each body reads its arguments,
 * calls one operation and turns the result into JSON or a rejection. Arguments are read before the
 * operation is called, so a bad one ends the command with nothing done. The bodies keep no state
 * of their own; what lasts between calls, such as the breaker, belongs to the operations.
 */
#include "core/setup/commands.h"

#include "core/setup/breaker.h"
#include "core/setup/config_diagnostics.h"
#include "core/setup/feedback.h"
#include "core/setup/runtime_snapshots.h"
#include "core/setup/runtime_tools.h"
#include "core/setup/self_check.h"
#include "core/setup/wizard.h"
#include "core/setup/wizard_desktop.h"

namespace zorvik::setup {

namespace {

// For operations that succeed without a value: a failure leaves through ZORVIK_TRY as the
// rejection, and success answers JSON null.
foundation::CommandOutcome null_or_rejection(Result<void> outcome) {
  ZORVIK_TRY(foundation::command_status_to_json(std::move(outcome)));
  return OrderedJson(nullptr);
}

// A top-level argument that may be absent or null; present, `read` must accept it.
template <typename T, typename Read>
std::expected<std::optional<T>, OrderedJson> optional_arg(const foundation::CommandRequest& call, std::string_view key,
                                                          Read read) {
  // Arguments that are not an object count as holding no keys, so the optional value is absent,
  // not rejected.
  if (!call.args.is_object()) return std::optional<T>{};
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>{};
  auto value = read(call.args, key);
  // A present value of the wrong type is refused with its key named, not treated as absent, so the
  // caller learns of the mistake.
  if (!value) return std::unexpected(foundation::invalid_arg_rejection(call, key, value.error().message));
  return std::optional<T>(std::move(*value));
}

}  // namespace

foundation::CommandOutcome wizard_save_credentials_body(const foundation::CommandRequest& call) {
  // The fields sit inside a record under the key "args", not at the top level of the call.
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_save_credentials_args));
  return null_or_rejection(wizard_save_credentials(args));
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
  auto pane = ZORVIK_TRY(foundation::arg_string(call, "pane"));
  return null_or_rejection(wizard_open_system_settings(pane));
}

foundation::CommandOutcome wizard_request_microphone_body(const foundation::CommandRequest&) {
  // This command has no success answer: whatever the wizard returns is sent as a rejection, so the
  // page must handle it on its error path.
  return std::unexpected(foundation::command_error_rejection(wizard_request_microphone()));
}

foundation::CommandOutcome self_check_run_body(const foundation::CommandRequest&) {
  return self_check_page_json(build_self_check_rows());
}

foundation::CommandOutcome runtime_corrupt_breaker_state_body(const foundation::CommandRequest&) {
  return write_breaker_state(breaker_snapshot());
}

foundation::CommandOutcome runtime_corrupt_breaker_reset_body(const foundation::CommandRequest&) {
  // Answers the state after the reset, so the page needs no second call to refresh its view.
  return write_breaker_state(breaker_reset());
}

foundation::CommandOutcome agent_runtime_list_recoverable_snapshots_body(const foundation::CommandRequest&) {
  auto listed = list_recoverable_snapshots();
  if (!listed) return std::unexpected(foundation::command_error_rejection(listed.error()));
  // With no snapshots the answer is an empty array; an error is reserved for a listing that
  // failed.
  OrderedJson out = OrderedJson::array();
  for (const RecoverableSnapshot& snapshot : *listed) out.push_back(snapshot.to_json());
  return out;
}

foundation::CommandOutcome agent_runtime_restore_from_snapshot_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_restore_snapshot_args));
  auto restored = restore_from_snapshot(args);
  if (!restored) return std::unexpected(foundation::command_error_rejection(restored.error()));
  return restored->to_json();
}

foundation::CommandOutcome agent_runtime_dismiss_snapshot_body(const foundation::CommandRequest& call) {
  // The path is a top-level argument here, unlike the restore command, which takes a record under
  // "args".
  auto path = ZORVIK_TRY(foundation::arg_string(call, "snapshotPath"));
  return null_or_rejection(dismiss_snapshot(path));
}

foundation::CommandOutcome submit_config_diagnostics_body(const foundation::CommandRequest& call) {
  ConfigDiagnosticsRequest request;
  auto trigger = ZORVIK_TRY(foundation::arg_optional_string(call, "trigger"));
  // Assigned only when given, so that an absent trigger keeps the default of
  // ConfigDiagnosticsRequest. The other fields are optional themselves and take the absence as it
  // is.
  if (trigger) request.trigger = std::move(*trigger);
  request.extraNotes = ZORVIK_TRY(foundation::arg_optional_string(call, "extraNotes"));
  auto stanza =
      ZORVIK_TRY(optional_arg<bool>(call, "personalizationStanzaInjected", [](const Json& args, std::string_view name) {
        return json_field::boolean(args, name);
      }));
  request.personalizationStanzaInjected = stanza;
  // Read as an unsigned 32-bit number, so a value that json_field::u32 refuses rejects the command
  // before anything is submitted.
  auto prepended = ZORVIK_TRY(optional_arg<std::uint32_t>(call, "chatHistoryPrependedCount", json_field::u32));
  request.chatHistoryPrependedCount = prepended;
  auto strategy = ZORVIK_TRY(foundation::arg_optional_string(call, "agentRuntimeInvocationStrategy"));
  request.agentRuntimeInvocationStrategy = std::move(strategy);
  // Reached only once all five arguments have been read, so a request is never submitted with some
  // of them still unchecked.
  return submit_config_diagnostics(request);
}

foundation::CommandOutcome submit_feedback_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_submit_feedback_args));
  auto receipt = submit_feedback(args);
  // A failed submission becomes a rejection, so a receipt reaches the page only when
  // submit_feedback returned one.
  if (!receipt) return std::unexpected(foundation::command_error_rejection(receipt.error()));
  return to_json(*receipt);
}

// The same facts and serialiser as time.now, without its host pin: the page asks, nothing acts.
foundation::CommandOutcome time_now_body(const foundation::CommandRequest&) {
  auto info = current_time_info();
  if (!info) return std::unexpected(foundation::command_error_rejection(info.error()));
  return time_info_json(*info);
}

}  // namespace zorvik::setup
