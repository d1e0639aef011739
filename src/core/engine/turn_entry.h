// The engine's single entry: one call runs one turn from admission (authority, provenance,
// grants, their audit) through the instruction context, the accepted record, the loop and the
// turn end. Used by the agent front, which hands in the broker services the loop acts through.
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
  // A saved sub-agent's run that carries no owner authority (and so no job id): "agent-run:",
  // the name and more. The turn is confined to the sub-agent's manifest.
  std::optional<std::string> sub_agent_run;
  // The caller's read of the account credential at the turn's start, handed to admission, which
  // uses it when the process holds no credential yet instead of reading the store again; none:
  // admission reads the store itself in that case. Copies of the turn share it.
  std::shared_ptr<const foundation::AccountRead> account_read;
};

// Runs the turn to its end: the result of a completed turn, or the refusal or failure. A turn
// refused at admission leaves no evidence file; every committed turn ends with a terminal record.
Result<TurnResult> execute_agent_session_turn(AgentSessionTurn turn, const TurnLoopServices& services);

}  // namespace zorvik::engine
