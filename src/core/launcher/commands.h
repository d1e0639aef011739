// The launcher's front-end commands: the names of the installed applications, and which
// well-known applications and command-line tools are present. The command
// table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::launcher {

foundation::CommandOutcome apps_list_body(const foundation::CommandRequest& call);
// A JSON array of {"id", "display_name", "kind", "path", "detection"}, applications first.
foundation::CommandOutcome tools_detect_installed_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"apps_list", apps_list_body},
    {"tools_detect_installed", tools_detect_installed_body},
};

}  // namespace zorvik::launcher
