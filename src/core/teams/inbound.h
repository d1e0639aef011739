// What becomes of an owner's note in the Teams self-chat once the poller let it through: the
// injection scan, the "help" and "status" commands, the router's quick answer, or a job that is
// authorized from the note, acknowledged in the chat and driven by its own runner, which posts
// one settlement. Every message to the owner is a leased reply of the channels area.
#pragma once

#include <string>
#include <string_view>

#include "core/agent/sub_agents.h"

namespace zorvik::teams {

inline constexpr std::string_view kTeamsSafetyText =
    "\xF0\x9F\x9B\xA1 I dropped this message because the safety scanner flagged a high-confidence prompt-injection "
    "pattern. If this was a forwarded paste, re-send just your own intent.";
inline constexpr std::string_view kTeamsHelpText =
    "\xE2\x96\xB6 Send any message and I'll route it to your Quillmere agent. Special commands:\n"
    "  status \xE2\x80\x94 see active jobs\n"
    "  help \xE2\x80\x94 this message";

struct TeamsInbound {
  std::string chat_id;
  std::string message_id;
  std::string text;  // the message's plain text
};

// Handles one owner message; every failure ends it quietly (a dropped reply, a job not made).
// `run` answers the router's and the job's agent turns.
void handle_teams_owner_message(const TeamsInbound& message,
                                const agent::SessionTurnRunner& run = agent::session_engine_runner());

// The job runner: plans and drives the job (at most 25 iterations), posts its settlement and
// keeps it in the chat's history; its own failures end in one line "[teams] job <id> failed: ...".
void run_teams_job(const std::string& chat_id, const std::string& job_id,
                   const agent::SessionTurnRunner& run = agent::session_engine_runner());

}  // namespace zorvik::teams
