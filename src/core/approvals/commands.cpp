/*
 * Adapts front-end calls to the approval functions: a body reads its arguments, calls one function
 * and turns the result into a command outcome. The four proposal commands first take the broker
 * from the call's services and are rejected as unavailable without one, before an argument is
 * looked at. The two auto-approval commands take no broker, since they work on the ledger file.
 */
#include "core/approvals/commands.h"

#include "base/clock.h"
#include "core/approvals/auto_approvals.h"
#include "core/approvals/proposals.h"
#include "core/broker/broker.h"

namespace zorvik::approvals {

namespace {

// The broker whose held calls the owner decides: the one handed in with the call.
std::expected<const broker::Broker*, OrderedJson> call_broker(const foundation::CommandRequest& call) {
  if (const broker::Broker* broker = broker::broker_of(call.services)) return broker;
  return std::unexpected(foundation::command_error_rejection(
      tool_error_new("unavailable", std::string(call.name) + " is not available in this process")));
}

}  // namespace

foundation::CommandOutcome material_approval_list_body(const foundation::CommandRequest& call) {
  const broker::Broker* broker = ZORVIK_TRY(call_broker(call));
  // Listing has no error case, so its JSON is the outcome as it stands.
  return material_approval_list(*broker);
}

foundation::CommandOutcome material_approval_begin_body(const foundation::CommandRequest& call) {
  const broker::Broker* broker = ZORVIK_TRY(call_broker(call));
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  return foundation::command_answer_to_json(material_approval_begin(*broker, id));
}

foundation::CommandOutcome material_approval_execute_body(const foundation::CommandRequest& call) {
  const broker::Broker* broker = ZORVIK_TRY(call_broker(call));
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  auto challenge = ZORVIK_TRY(foundation::arg_string(call, "challenge"));
  // A call without a confirmation is not rejected here; the empty optional travels on to the
  // broker's decision.
  auto confirmation = ZORVIK_TRY(foundation::arg_optional_string(call, "confirmation"));
  auto result = material_approval_execute(*broker, id, challenge, confirmation);
  // Unwrapped by hand because this function answers a Json, which has to be converted to
  // OrderedJson below.
  if (!result) return std::unexpected(foundation::command_error_rejection(result.error()));
  return OrderedJson(std::move(*result));
}

foundation::CommandOutcome material_approval_deny_body(const foundation::CommandRequest& call) {
  const broker::Broker* broker = ZORVIK_TRY(call_broker(call));
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  return foundation::command_answer_to_json(material_approval_deny(*broker, id));
}

foundation::CommandOutcome material_auto_approval_list_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(material_auto_approval_list());
}

foundation::CommandOutcome material_auto_approval_set_body(const foundation::CommandRequest& call) {
  // The reader checks the record's shape and types, so a malformed one is rejected before the
  // ledger is opened.
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_auto_approval_set_args));
  return foundation::command_answer_to_json(material_auto_approval_set(args.toolName, args.enabled, now_unix_ms));
}

Result<AutoApprovalSetArgs> read_auto_approval_set_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "args"));
  auto name = ZORVIK_TRY(json_field::string(value, "toolName"));
  auto enabled = ZORVIK_TRY(json_field::boolean(value, "enabled"));
  return AutoApprovalSetArgs{std::move(name), enabled};
}

}  // namespace zorvik::approvals
