// The front-end commands of the agent front that work on turns already running
// (`agent_cancel_active`, `agent_turn_progress`) and the runtime's status, with their rows for the
// command table.
#pragma once

#include <span>
#include <string_view>

#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::agent {

std::span<const CommandRow> command_rows();

// {turn_id, cancelled, remaining_active}; the audit line is written on the blocking pool.
OrderedJson cancel_active_turn_command(std::string_view turn_id);
// The turn's progress record, or null.
OrderedJson turn_progress_command(std::string_view turn_id);
OrderedJson runtime_status_reply();

}  // namespace zorvik::agent
