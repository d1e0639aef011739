// The twenty instructions compiled into the program: two policies and eighteen capability
// guides for groups of typed tools. Used by the instruction registry at every open.
#pragma once

#include <vector>

#include "core/context/instructions/records.h"

namespace zorvik::context {

// In build order: the policies, then the capabilities.
std::vector<InstructionEntry> compiled_instruction_entries();

}  // namespace zorvik::context
