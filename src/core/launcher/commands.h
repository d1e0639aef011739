// The launcher's front-end command: the names of the installed applications. The command
// table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::launcher {

foundation::CommandOutcome apps_list_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"apps_list", apps_list_body},
};

}  // namespace zorvik::launcher
