#include "core/approvals/commands.h"

#include "base/clock.h"
#include "core/approvals/auto_approvals.h"
#include "core/approvals/proposals.h"

namespace zorvik::approvals {

foundation::CommandOutcome material_approval_list_body(const foundation::CommandRequest&) {
  return material_approval_list();
}

foundation::CommandOutcome material_approval_begin_body(const foundation::CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  return foundation::command_answer_to_json(material_approval_begin(id));
}

foundation::CommandOutcome material_approval_execute_body(const foundation::CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  auto challenge = ZORVIK_TRY(foundation::arg_string(call, "challenge"));
  auto confirmation = ZORVIK_TRY(foundation::arg_optional_string(call, "confirmation"));
  auto result = material_approval_execute(id, challenge, confirmation);
  if (!result) return std::unexpected(foundation::command_error_rejection(result.error()));
  return OrderedJson(std::move(*result));
}

foundation::CommandOutcome material_approval_deny_body(const foundation::CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "proposalId"));
  return foundation::command_answer_to_json(material_approval_deny(id));
}

foundation::CommandOutcome material_auto_approval_list_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(material_auto_approval_list());
}

foundation::CommandOutcome material_auto_approval_set_body(const foundation::CommandRequest& call) {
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
