// The broker's front-end command: the time facts the time.now tool answers, asked by the pages.
// The command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::broker {

// No arguments: the time facts object, or {"kind": "time_failed", ...} for a clock before 1970.
foundation::CommandOutcome time_now_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"time_now", time_now_body},
};

}  // namespace zorvik::broker
