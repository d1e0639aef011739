// The agent area's tools: agents.list, agents.save and agents.run (a saved sub-agent's run as one
// child turn). The program joins these specs with every other area's.
#pragma once

#include <span>

#include "core/toolkit/tool_spec.h"

namespace zorvik::agent {

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::agent
