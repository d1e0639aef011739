// The services a turn acts through, as this program wires them: the broker's entry for planned
// calls, the standing auto-approvals, the owner's decisions on held calls and the wait for them.
// Used by the turn commands, which run every turn with them.
#pragma once

#include "core/broker/broker.h"
#include "core/engine/turn_loop.h"

namespace zorvik::agent {

// The services over `broker`, which must outlive them. Also installs the listing of saved skills
// and authored tools that the personal memory digest of every model call shows.
engine::TurnLoopServices broker_turn_services(const broker::Broker& broker);

}  // namespace zorvik::agent
