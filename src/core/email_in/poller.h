// The e-mail channel's poller: once a minute it lists the owner's unread Inbox mail through
// Graph, takes the messages whose subject carries the marker and the channel's token, marks each
// read before anything else is done with it, passes its text through the injection scanner and
// hands it to the router: a quick answer goes back on the thread, a larger request becomes a job
// that is acknowledged there and reports there when it settles. Mail from anyone else is never
// touched, and the channel's own replies (they land in the owner's Inbox too) are known by their
// first mark and never taken for requests. At most one poller runs in a process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/agent/turn_core.h"

namespace zorvik::email_in {

inline constexpr std::chrono::seconds kEmailInCyclePeriod{60};

// How one cycle ended. The poller waits a period after every end but the last two, at which it
// exits: the channel is switched off (or lacks owner or token), or the Microsoft account is gone
// (the channel is then switched off first, token and owner kept).
enum class EmailInCycleEnd { handled, backed_off, config_unreadable, switched_off, disconnected };

struct EmailInCycleHooks {
  // The agent turns of the router's quick answers and of the jobs.
  agent::SessionTurnRunner run = agent::session_engine_runner();
  // Starts a job's runner once its acknowledgement is delivered; by default a task of its own
  // that runs run_email_in_job.
  std::function<void(const std::string& conversation_key, const std::string& job_id)> start_job;
};

// One cycle: the configuration read afresh, the pages of the owner's unread mail (at most five
// of twenty), each message handled in the order received.
EmailInCycleEnd run_email_in_cycle(const EmailInCycleHooks& hooks = {});

// A job made from an e-mail, from its plan to its settlement reply on the thread (at most 25
// iterations), the report then kept in the conversation's history. A failure is one line on
// standard error: "[email-in] job <id> failed: <code> <message>".
void run_email_in_job(const std::string& conversation_key, const std::string& job_id,
                      const agent::SessionTurnRunner& run = agent::session_engine_runner());

// Starts the poller task when the channel is on and no poller runs ("[email-in] poller already
// running" otherwise); an unreadable configuration is one line and no poller.
void start_email_in_poller();
// Puts start_email_in_poller where the channel's set-up finds it.
void install_email_in_poller();
// Whether a poller task runs now.
bool email_in_poller_running();
// Ends the running poller, if any, and waits for it (at most ten seconds: a cycle in the middle of
// an agent turn is left to end by itself).
void stop_email_in_poller();

}  // namespace zorvik::email_in
