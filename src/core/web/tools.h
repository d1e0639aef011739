// The web's tool as a spec: web.fetch, bound at admission to the canonical endpoint of the URL it
// names (a URL the outbound rules refuse ends the call before anything is reserved), its binding
// recorded once the call is reserved, and run only against that endpoint. The program's table
// joins this row.
#pragma once

#include <span>

#include "core/toolkit/tool_spec.h"

namespace zorvik::web {

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::web
