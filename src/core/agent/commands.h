// The front-end commands of the agent front: the three turn commands, the commands that work on
// turns already running (`agent_cancel_active`, `agent_turn_progress`), the runtime's status and
// the removed legacy recovery commands, the start-up bootstrap's status and repair, with their
// rows for the command table.
#pragma once

#include <expected>
#include <string_view>

#include "base/json.h"
#include "core/agent/turn_core.h"
#include "core/authority/request_grant.h"
#include "core/foundation/command_call.h"

namespace zorvik::agent {

foundation::CommandOutcome agent_send_turn_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_send_voice_turn_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_send_external_turn_body(const foundation::CommandRequest& call);
// A removed legacy recovery command: refused whatever it is given.
foundation::CommandOutcome removed_legacy_command_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_cancel_active_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_turn_progress_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_runtime_status_body(const foundation::CommandRequest& call);
// Drives one job in the foreground and answers the last iteration's result.
foundation::CommandOutcome jobs_run_body(const foundation::CommandRequest& call);
// The start-up bootstrap's status, and its identity step run again; the repair rejects with the
// error's text alone.
foundation::CommandOutcome bootstrap_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome bootstrap_repair_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"agent_send_turn", agent_send_turn_body},
    {"agent_send_voice_turn", agent_send_voice_turn_body},
    {"agent_send_external_turn", agent_send_external_turn_body},
    {"plugins_heal_install_storm", removed_legacy_command_body},
    {"runtime_install_inventory", removed_legacy_command_body},
    {"runtime_normalize_to_fork", removed_legacy_command_body},
    {"agent_cancel_active", agent_cancel_active_body},
    {"agent_turn_progress", agent_turn_progress_body},
    {"agent_runtime_status", agent_runtime_status_body},
    {"jobs_run", jobs_run_body},
    {"bootstrap_repair", bootstrap_repair_body},
    {"bootstrap_status", bootstrap_status_body},
};

// The ingress of an external turn: "deep_link" or "local_ipc" once trimmed, exactly; anything
// else is "request_ingress_untrusted".
Result<authority::RequestIngress> external_turn_ingress(std::string_view source);

// The three turn commands: the owner typed in the overlay (ownerMessage is the source message),
// spoke (the prompt is), or a text came from a deep link or the command line (the prompt is, and
// `source` names the ingress). Each runs one turn through the turn core with `run`.
enum class TurnCommand { desktop, voice, external };
foundation::CommandOutcome run_turn_command(const foundation::CommandRequest& call, TurnCommand which,
                                            const SessionTurnRunner& run);

// {turn_id, cancelled, remaining_active}; the audit line is written on the blocking pool.
OrderedJson cancel_active_turn_command(std::string_view turn_id);
// The turn's progress record, or null.
OrderedJson turn_progress_command(std::string_view turn_id);
OrderedJson runtime_status_reply();

}  // namespace zorvik::agent
