// The reading side of the Teams channel: one background task per process that every 10 seconds
// lists the newest 20 messages of the owner's self-chat through Graph, takes in the owner's new
// notes oldest first, and hands each to the inbound handling (inbound.h). The system's own posts
// (by the sender's ledger, this process's memory of its posts, or their marker) are never taken
// in; neither is a message twice. Started at program start and by the Teams setup.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/recent_set.h"
#include "core/channels/teams.h"

namespace zorvik::teams {

inline constexpr std::chrono::seconds kTeamsPollInterval{10};
// The longest the poller waits for the sends open after its list came back.
inline constexpr std::chrono::seconds kTeamsSendWaitLimit{30};

// One message of `/chats/{id}/messages`; the sender is the `id` of `from.user`.
struct GraphChatMessage {
  std::string id;
  std::optional<std::string> messageType;
  std::optional<std::string> senderId;
  std::optional<std::string> createdDateTime;
  std::optional<std::string> contentType;
  std::optional<std::string> content;
};
// The page {"value": [...]} as Graph sent it (newest first); a missing `value` is an empty list.
// A message without `id`, or a member of the wrong type, fails the whole page, the reader's text
// naming the record ("struct GraphChatMessage", "struct GraphMessageBody", ...).
Result<std::vector<GraphChatMessage>> parse_graph_chat_messages(std::string_view body);

// Trimmed, trailing "Z"s removed, the fraction cut or padded to exactly 7 digits:
// "2025-03-01T10:00:05.12Z" and "2025-03-01T10:00:05.1200000Z" both give "2025-03-01T10:00:05.1200000".
std::string normalize_graph_time(std::string_view text);
// False for a blank `created`; true when `last_seen` is absent or blank; else the normalized texts
// compared bytewise, `created` strictly greater.
bool graph_time_is_newer(std::string_view created, const std::optional<std::string>& last_seen);

// The message's plain text: an "html" body (any ASCII case) through html_to_text, any other
// body trimmed, no body empty.
std::string teams_message_text(const GraphChatMessage& message);
// Whether the message is worth taking in at all: a "message" (no system event) with text that is
// newer than `last_seen`.
bool teams_message_selected(const GraphChatMessage& message, std::string_view text,
                            const std::optional<std::string>& last_seen);

enum class TeamsSender { own, owner, stranger };
// The first of: an id of the snapshot's ledger or of this process's own posts, a text that begins
// with one of the system's markers or is that of an own post whose answer never came back (own);
// the bound owner's user id (owner); anyone else.
TeamsSender classify_teams_message(const GraphChatMessage& message, std::string_view text,
                                   const channels::TeamsConfig& snapshot);

// The ids this process handled, so that a message whose `lastSeen` save failed is never
// handled a second time (the newest few thousand are kept).
inline constexpr std::size_t kTeamsHandledMemory = 4096;
class TeamsHandledIds {
 public:
  // False when the id was already there.
  bool insert(const std::string& id) { return ids_.insert(id); }
  bool contains(const std::string& id) const { return ids_.contains(id); }

 private:
  RecentSet<std::string> ids_{kTeamsHandledMemory};
};

// What the poller keeps from one cycle to the next.
struct TeamsPollerState {
  bool started = false;
  TeamsHandledIds handled;
};

// How a cycle ended: the task ends, or the next cycle begins after `wait` (10 s, or a throttled
// Graph's Retry-After when that is longer).
struct TeamsCycleOutcome {
  bool end = false;
  std::chrono::milliseconds wait = kTeamsPollInterval;
};
// The wait after a failed list: the interval, or the Retry-After Graph gave when longer.
std::chrono::milliseconds teams_backoff_wait(const Error& error,
                                             std::chrono::milliseconds interval = kTeamsPollInterval);

// One poll cycle: the configuration read, the page fetched and every selected message handled.
TeamsCycleOutcome run_teams_poll_cycle(TeamsPollerState& state, std::stop_token stop);
// The task: cycles until one ends it or `stop` stops; clears the running flag as it ends.
void run_teams_poller(std::stop_token stop);

// Starts the task when the configuration is enabled with a self-chat and an owner and no poller
// runs; "[teams] poller already running" otherwise.
void start_teams_poller();
bool teams_poller_running();
// Puts start_teams_poller in the channels' slot, so that the setup can start it.
void install_teams_poller_start();
// Stops the running task and waits for it (at most `limit`); for the program's end and the tests.
bool stop_teams_poller(std::chrono::milliseconds limit);

#ifdef ZORVIK_TEST_SEAMS
// A shorter cycle for the tests, until reset.
void set_teams_poll_interval_for_testing(std::chrono::milliseconds interval);
void reset_teams_poll_interval_for_testing();
#endif

}  // namespace zorvik::teams
