// The engine's single entry: one call runs one turn from admission (authority, provenance,
// grants, their audit) through the instruction context, the accepted record, the loop and the
// turn end. Used by the agent front; the broker services the loop acts through are built here.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "core/engine/turn_authority.h"
#include "core/engine/turn_end.h"
#include "core/engine/turn_loop.h"
#include "core/engine/turn_types.h"
#include "core/model/model_client.h"

namespace zorvik::engine {

struct AgentSessionTurn {
  std::string prompt;  // the desktop text exactly as the front end sent it
  std::string session_id;
  std::string turn_id;
  StopSignal* stop = nullptr;  // none: the turn cannot be stopped
  bool pin_mismatch = false;
  OwnerRequestProvenance provenance;
  TurnLimits limits;
  std::shared_ptr<const model::ModelClient> injected_client;  // always refused
  bool seal_before_commit = true;
};

// A copy of the held invocation of the turn's step and its proposal id, after every expired
// proposal was purged; the proposal stays held.
std::optional<HeldProposal> find_pending_material_proposal(std::string_view broker_session_id, std::uint32_t sequence);

// The broker's typed call entry, the pending proposal map and the owner's decisions.
TurnLoopServices broker_turn_services();

// Runs the turn to its end: the result of a completed turn, or the refusal or failure. A turn
// refused at admission leaves no evidence file; every committed turn ends with a terminal record.
std::expected<TurnResult, AgentSessionError> execute_agent_session_turn(
    AgentSessionTurn turn, const TurnLoopServices& services = broker_turn_services());

}  // namespace zorvik::engine
