// The one road into the session engine: every turn, whoever starts it, gets its id here, is
// registered with its stop signal (a second turn with the same id is refused), is pinned to its
// runtime backend and audited, runs in the engine, and has its reply filtered before it is shown.
// Used by the turn commands; other starters of turns build a `TurnRequest` the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/engine/turn_end.h"
#include "core/engine/turn_entry.h"

namespace zorvik::agent {

// The options of the turn commands. Only `runtime_backend` changes anything; the other keys are
// read, type-checked and dropped.
struct AgentSendOpts {
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> thinking;
  std::optional<std::string> binary;
  std::optional<std::string> agent_id;
  std::optional<std::string> runtime_backend;
};

// Null reads as no options; any other non-object, or a key of the wrong type, is a "parse" error
// naming the key. Unknown keys are ignored.
Result<std::optional<AgentSendOpts>> read_agent_send_opts(const Json& value);

struct TurnRequest {
  std::optional<AgentSendOpts> options;
  std::string prompt;
  std::string session_id;
  std::optional<std::string> turn_id;  // none: the core makes one
  engine::OwnerRequestProvenance provenance;
  // A saved sub-agent's run without owner authority: its "agent-run:" id, which confines the turn
  // to the sub-agent's manifest.
  std::optional<std::string> sub_agent_run;
};

// The fourteen keys of a turn's result, in their fixed order, absent values null.
OrderedJson turn_result_json(const engine::TurnResult& result);

// {"cancelled", "Stopped by user (turn <id>).", {"reason": "user_stop", "turn_id": id}}
Error stop_turn_by_user(std::string_view turn_id);

// "tx_" and the wall clock's nanoseconds since 1970 in decimal.
std::string make_turn_id();

// Runs one admitted turn in the session engine; tests hand in their own.
using SessionTurnRunner = std::function<Result<engine::TurnResult>(engine::AgentSessionTurn)>;
// The session engine's turns, their calls run by `broker`, which outlives the runner.
SessionTurnRunner session_engine_runner(const broker::Broker& broker);

// Runs the turn to its end, audit lines included, and removes its registration on every way out.
Result<engine::TurnResult> send_turn_core(TurnRequest request, const SessionTurnRunner& run);

}  // namespace zorvik::agent
