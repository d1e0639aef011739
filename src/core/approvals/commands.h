// The front-end commands of the material approvals (`material_approval_list`, `_begin`,
// `_execute`, `_deny`) and of the standing auto-approvals (`material_auto_approval_list`,
// `_set`), with their rows for the command table.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::approvals {

std::span<const CommandRow> command_rows();

// The record under the argument key "args" of `material_auto_approval_set`.
struct AutoApprovalSetArgs {
  std::string toolName;
  bool enabled = false;
};
Result<AutoApprovalSetArgs> read_auto_approval_set_args(const Json& value);

}  // namespace zorvik::approvals
