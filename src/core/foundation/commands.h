// The foundation's front-end commands: the emergency stop's three and the prompt-injection
// scan. The command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::foundation {

CommandOutcome input_halt_engage_body(const CommandRequest& call);
CommandOutcome input_halt_release_body(const CommandRequest& call);
CommandOutcome input_halt_status_body(const CommandRequest& call);
CommandOutcome safety_scan_body(const CommandRequest& call);

inline constexpr CommandRow kCommandRows[] = {
    {"input_halt_engage", input_halt_engage_body},
    {"input_halt_release", input_halt_release_body},
    {"input_halt_status", input_halt_status_body},
    {"safety_scan", safety_scan_body},
};

}  // namespace zorvik::foundation
