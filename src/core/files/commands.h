// The file area's front-end command: `attach_save_file`, which stores a file the owner dropped
// into the conversation. The command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::files {

foundation::CommandOutcome attach_save_file_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"attach_save_file", attach_save_file_body},
};

}  // namespace zorvik::files
