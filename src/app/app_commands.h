// The application's own front-end commands, whose work is its windows'. The command table joins
// their rows with the areas'.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::app {

foundation::CommandOutcome wizard_summon_overlay_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"wizard_summon_overlay", wizard_summon_overlay_body},
};

}  // namespace zorvik::app
