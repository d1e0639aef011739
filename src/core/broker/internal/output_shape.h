// The output shape contracts of the 96 tools (kept as data in tool_contracts.json) and their
// advisory check. Used by the output envelope, which audits a mismatch and delivers anyway.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zorvik::broker {

// True when the exact tool name has a contract and the output satisfies it; false otherwise.
// Reads only its arguments and, for screen captures, HOME and USERPROFILE.
bool check_tool_output_shape(std::string_view tool_name, const Json& output);

// Whether the compiled-in contracts hold an output contract for this exact tool name.
bool has_output_contract(std::string_view tool_name);

}  // namespace zorvik::broker
