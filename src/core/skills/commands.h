// The front-end commands of what the assistant saved for itself. The command table joins these
// rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::skills {

// The listing of one kind or of all, as a JSON array of the entries.
foundation::CommandOutcome self_healing_list_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"self_healing_list", self_healing_list_body},
};

}  // namespace zorvik::skills
