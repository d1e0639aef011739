// The foundation's front-end commands: the emergency stop's three and the prompt-injection
// scan. The command table joins these rows.
#pragma once

#include <span>

#include "core/foundation/command_call.h"

namespace zorvik::foundation {

std::span<const CommandRow> command_rows();

}  // namespace zorvik::foundation
