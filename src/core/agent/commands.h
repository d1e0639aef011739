// The front-end commands of the agent front: the three turn commands, the commands that work on
// turns already running (`agent_cancel_active`, `agent_turn_progress`), the runtime's status and
// the removed legacy recovery commands, with their rows for the command table.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "base/json.h"
#include "core/agent/turn_core.h"
#include "core/authority/request_grant.h"
#include "core/foundation/command_call.h"

namespace zorvik::agent {

std::span<const CommandRow> command_rows();

// The ingress of an external turn: "deep_link" or "local_ipc" once trimmed, exactly; anything
// else is "request_ingress_untrusted".
std::expected<authority::RequestIngress, CommandError> external_turn_ingress(std::string_view source);

// The three turn commands: the owner typed in the overlay (ownerMessage is the source message),
// spoke (the prompt is), or a text came from a deep link or the command line (the prompt is, and
// `source` names the ingress). Each runs one turn through the turn core with `run`.
enum class TurnCommand { desktop, voice, external };
CommandOutcome run_turn_command(const CommandRequest& call, TurnCommand which, const SessionTurnRunner& run);

// {turn_id, cancelled, remaining_active}; the audit line is written on the blocking pool.
OrderedJson cancel_active_turn_command(std::string_view turn_id);
// The turn's progress record, or null.
OrderedJson turn_progress_command(std::string_view turn_id);
OrderedJson runtime_status_reply();

}  // namespace zorvik::agent
