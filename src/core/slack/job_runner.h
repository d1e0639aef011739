// The Slack job runner: a job made from an owner's message is planned, driven for at most 25
// steps and settled with one message into the owner's conversation, recorded in its history.
// Each runner is a task of its own that the poller starts and never waits for; its handle is
// kept here so that the program (and a test) can wait for the runners still at work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/slack/poller.h"

namespace zorvik::slack {

inline constexpr std::uint32_t kSlackJobSteps = 25;

// The whole run; its error is also logged as "[slack] job <id> failed: <code> <message>".
Result<void> run_slack_job(std::string token, std::string channel_id, std::string job_id,
                           const SlackPollerServices& services);
// Starts the runner on the blocking pool; false when no task could start.
bool spawn_slack_job_runner(std::string token, std::string channel_id, std::string job_id,
                            const SlackPollerServices& services);
// Waits for every runner started so far.
void join_slack_job_runners();

}  // namespace zorvik::slack
