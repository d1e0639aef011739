// The vault area's front-end commands: the vault's list (`vault_list`) and the two status probes
// of the device (`windows_elevated_status`, `defender_exclusion_status`), with their rows for the
// command table.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::vault {

CommandOutcome vault_list_body(const CommandRequest& call);
CommandOutcome windows_elevated_status_body(const CommandRequest& call);
CommandOutcome defender_exclusion_status_body(const CommandRequest& call);

inline constexpr CommandRow kCommandRows[] = {
    {"vault_list", vault_list_body},
    {"windows_elevated_status", windows_elevated_status_body},
    {"defender_exclusion_status", defender_exclusion_status_body},
};

}  // namespace zorvik::vault
