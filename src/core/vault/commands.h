// The vault area's front-end commands: the vault's list (`vault_list`) and the two status probes
// of the device (`windows_elevated_status`, `defender_exclusion_status`), with their rows for the
// command table.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::vault {

foundation::CommandOutcome vault_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome windows_elevated_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome defender_exclusion_status_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"vault_list", vault_list_body},
    {"windows_elevated_status", windows_elevated_status_body},
    {"defender_exclusion_status", defender_exclusion_status_body},
};

}  // namespace zorvik::vault
