// The Slack poller: one task that asks the Slack Web API every few seconds for new direct
// messages to the bot. Before the owner is paired it looks through the bot's direct-message
// conversations for the outstanding pairing code; once paired it reads only the owner's
// conversation and hands each new message to the owner pass (inbound.h). Each cycle reloads the
// configuration and the token and answers how long to wait before the next one, or that the
// poller stops (the channel is off, not connected, or Slack rejected its token).
//
// What the poller keeps in memory, for the life of its task: the discovery position of each
// conversation for the current code (so that every message is judged once, and only messages
// newer than the code), and the owner messages it has handled (so that a read position that could
// not be saved never makes it handle one twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/recent_set.h"
#include "core/agent/sub_agents.h"
#include "core/channels/slack.h"
#include "core/channels/slack_api.h"

namespace zorvik::slack {

// The waits after a cycle.
inline constexpr std::chrono::seconds kSlackPairedWait{3};
inline constexpr std::chrono::seconds kSlackUnpairedWait{5};
inline constexpr std::chrono::seconds kSlackRateLimitedWait{60};
inline constexpr std::chrono::seconds kSlackFailedWait{5};
inline constexpr std::chrono::seconds kSlackUnloadableWait{5};
inline constexpr std::chrono::seconds kSlackNoTokenWait{30};
// How many handled owner messages the poller remembers; the oldest are forgotten first.
inline constexpr std::size_t kSlackHandledMemory = 2048;

// What the poller and the runners it starts act through; tests hand in their own turn runner.
struct SlackPollerServices {
  agent::SessionTurnRunner run = agent::session_engine_runner();
};

struct SlackPollerMemory {
  // The code the discovery positions belong to: its seal and when it was issued.
  std::optional<std::pair<std::string, std::uint64_t>> code;
  std::map<std::string, std::string> discovery_positions;  // conversation id -> newest ts judged
  RecentSet<std::pair<std::string, std::string>> handled{
      kSlackHandledMemory};  // (conversation id, ts) of owner messages
  bool was_handled(const std::string& channel, const std::string& ts) const;
  void remember_handled(const std::string& channel, const std::string& ts);
};

// Whether `a` is numerically greater than `b`, both decimal numbers as Slack writes a ts
// ("1700000000.000100"); none when either does not read as one.
std::optional<bool> slack_ts_greater(std::string_view a, std::string_view b);

// conversations.history of the channel (limit 50, after `oldest` when given) under a lease of its
// own, oldest first. "parse" "conversations.history parse: ...", or the mapped error word.
Result<std::vector<channels::SlackMessage>> fetch_slack_history(std::string_view token, std::string_view channel_id,
                                                                std::optional<std::string_view> oldest);

// One discovery pass while no owner is paired: an expired code cleared, otherwise every direct
// message newer than the code and the conversation's position judged once against it.
Result<void> run_slack_discovery(std::string_view token, const channels::SlackConfig& config,
                                 SlackPollerMemory& memory);

// One cycle: the wait before the next, or none when the poller stops.
std::optional<std::chrono::seconds> slack_poller_cycle(SlackPollerMemory& memory, const SlackPollerServices& services);
// The wait after a pass that failed with `error` (not "auth"): 60 s for "rate_limited", else 5 s,
// and never less than the wait Slack asked for ("retryAfterSeconds").
std::chrono::seconds slack_failed_pass_wait(const Error& error);

// The poller task's body: cycles until one says stop or `stop` is requested, then clears the
// running flag.
void run_slack_poller(std::stop_token stop, const SlackPollerServices& services);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The running task waits at most `cap` between its cycles (each cycle still answers the shipped
// wait), until reset with none.
void set_slack_poller_wait_cap(std::optional<std::chrono::milliseconds> cap);
}  // namespace test_seams
#endif

// Starts the poller at most once at a time, on the blocking pool, its handle kept here; does
// nothing for a channel that is off or not connected. A switch-off reason left by an earlier
// poller is cleared first.
void start_slack_poller();
void start_slack_poller(SlackPollerServices services);
// Whether a poller runs now.
bool slack_poller_running();
// Asks the running poller to stop and waits for it; for the end of the program and tests.
void stop_slack_poller();

}  // namespace zorvik::slack
