// One job the owner asked for in Telegram, from its acknowledgement to its one final message:
// planned with the account's model client, driven at most 25 steps by the job driver (each step
// an agent turn), then settled in the same chat as a leased owner reply and kept in the chat's
// history. It runs as a task of its own, so the poller never waits for a job.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/agent/turn_core.h"

namespace zorvik::telegram {

inline constexpr std::uint32_t kTelegramJobDriveBound = 25;

// The whole run; its failure is also written as "[telegram] job <id> failed: <kind> <message>".
// After the acknowledgement it posts one "failure" or one "settlement" reply, or nothing when
// the job cannot be read or the post itself fails. The token is the copy taken when the job was
// made, kept in memory only and wiped at the end.
Result<void> run_telegram_job(std::string token, std::string job_id, std::int64_t chat_id,
                              const agent::SessionTurnRunner& run = agent::session_engine_runner());

// The runner as a named task of its own on the blocking pool, its handle kept by the area and
// never awaited. False when no thread could start it.
bool start_telegram_job_task(std::string token, std::string job_id, std::int64_t chat_id,
                             agent::SessionTurnRunner run = agent::session_engine_runner());
// Waits for the job tasks started so far (tests, and a shutdown that wants them finished).
void wait_for_telegram_job_tasks();

}  // namespace zorvik::telegram
