// The services a turn acts through, as this program wires them: the broker's entry for planned
// calls, the standing auto-approvals, the owner's decisions on held calls and the wait for them.
// Used by the turn commands, which run every turn with them.
#pragma once

#include "core/broker/tool_routing.h"
#include "core/engine/turn_loop.h"

namespace zorvik::agent {

// Every executor of this program: the broker's own rows and those of the areas above it (the
// setup area's self-check). The turns' planned calls are routed through this lookup.
const broker::ExecutorLookup& program_executors();

engine::TurnLoopServices broker_turn_services();

}  // namespace zorvik::agent
