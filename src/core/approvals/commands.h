// The front-end commands of the material approvals (`material_approval_list`, `_begin`,
// `_execute`, `_deny`) and of the standing auto-approvals (`material_auto_approval_list`,
// `_set`), with their rows for the command table.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::approvals {

foundation::CommandOutcome material_approval_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome material_approval_begin_body(const foundation::CommandRequest& call);
foundation::CommandOutcome material_approval_execute_body(const foundation::CommandRequest& call);
foundation::CommandOutcome material_approval_deny_body(const foundation::CommandRequest& call);
foundation::CommandOutcome material_auto_approval_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome material_auto_approval_set_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"material_approval_list", material_approval_list_body},
    {"material_approval_begin", material_approval_begin_body},
    {"material_approval_execute", material_approval_execute_body},
    {"material_approval_deny", material_approval_deny_body},
    {"material_auto_approval_list", material_auto_approval_list_body},
    {"material_auto_approval_set", material_auto_approval_set_body},
};

// The record under the argument key "args" of `material_auto_approval_set`.
struct AutoApprovalSetArgs {
  std::string toolName;
  bool enabled = false;
};
Result<AutoApprovalSetArgs> read_auto_approval_set_args(const Json& value);

}  // namespace zorvik::approvals
