// The front-end commands of what the assistant saved for itself. The command table joins these
// rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::skills {

// The listing of one kind or of all, as a JSON array of the entries.
foundation::CommandOutcome self_healing_list_body(const foundation::CommandRequest& call);

// The owner's approvals of authored tools and the execution switch.
foundation::CommandOutcome authored_tool_list_approvals_body(const foundation::CommandRequest& call);
// Argument "disabled" (boolean): answers {"executionDisabled": the new value}.
foundation::CommandOutcome authored_tool_set_execution_disabled_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"self_healing_list", self_healing_list_body},
    {"authored_tool_list_approvals", authored_tool_list_approvals_body},
    {"authored_tool_set_execution_disabled", authored_tool_set_execution_disabled_body},
};

}  // namespace zorvik::skills
