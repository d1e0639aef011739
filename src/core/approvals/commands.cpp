#include "core/approvals/commands.h"

#include "base/clock.h"
#include "core/approvals/auto_approvals.h"
#include "core/approvals/proposals.h"

namespace zorvik::approvals {

foundation::CommandOutcome material_approval_list_body(const foundation::CommandRequest&) {
  return material_approval_list();
}

foundation::CommandOutcome material_approval_begin_body(const foundation::CommandRequest& call) {
  auto id = foundation::arg_string(call, "proposalId");
  if (!id) return std::unexpected(std::move(id.error()));
  return foundation::command_answer_to_json(material_approval_begin(*id));
}

foundation::CommandOutcome material_approval_execute_body(const foundation::CommandRequest& call) {
  auto id = foundation::arg_string(call, "proposalId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto challenge = foundation::arg_string(call, "challenge");
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  auto confirmation = foundation::arg_optional_string(call, "confirmation");
  if (!confirmation) return std::unexpected(std::move(confirmation.error()));
  auto result = material_approval_execute(*id, *challenge, *confirmation);
  if (!result) return std::unexpected(foundation::command_error_rejection(result.error()));
  return OrderedJson(std::move(*result));
}

foundation::CommandOutcome material_approval_deny_body(const foundation::CommandRequest& call) {
  auto id = foundation::arg_string(call, "proposalId");
  if (!id) return std::unexpected(std::move(id.error()));
  return foundation::command_answer_to_json(material_approval_deny(*id));
}

foundation::CommandOutcome material_auto_approval_list_body(const foundation::CommandRequest&) {
  return foundation::command_answer_to_json(material_auto_approval_list());
}

foundation::CommandOutcome material_auto_approval_set_body(const foundation::CommandRequest& call) {
  auto args = foundation::arg_record(call, "args", read_auto_approval_set_args);
  if (!args) return std::unexpected(std::move(args.error()));
  return foundation::command_answer_to_json(material_auto_approval_set(args->toolName, args->enabled, now_unix_ms));
}

Result<AutoApprovalSetArgs> read_auto_approval_set_args(const Json& value) {
  if (auto ok = json_field::is_object(value, "args"); !ok) return fail(ok.error());
  auto name = json_field::string(value, "toolName");
  if (!name) return fail(name.error());
  auto enabled = json_field::boolean(value, "enabled");
  if (!enabled) return fail(enabled.error());
  return AutoApprovalSetArgs{std::move(*name), *enabled};
}

}  // namespace zorvik::approvals
