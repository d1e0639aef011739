// The desktop-control area's front-end command: which input backend is active and why. The
// command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::desktop_control {

foundation::CommandOutcome input_backend_status_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"input_backend_status", input_backend_status_body},
};

}  // namespace zorvik::desktop_control
