// The Slack row of the channel runtime: the Slack Web API asked every few seconds for new direct
// messages to the bot. Before the owner is paired the row looks through the bot's direct-message
// conversations for the outstanding pairing code and answers the pairing exchange itself; once
// paired it reads only the owner's conversation past its read position, oldest first, and its gate
// lets through only the owner's own messages. It switches the channel off when Slack rejects the
// token.
//
// What the row keeps in memory while it runs: the discovery position of each conversation for the
// current code, so that every message is judged once, and only messages newer than the code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/channels/channel_spec.h"
#include "core/channels/slack.h"
#include "core/channels/slack_api.h"

namespace zorvik::channels {

// The waits after a fetch.
inline constexpr std::chrono::seconds kSlackPairedWait{3};
inline constexpr std::chrono::seconds kSlackUnpairedWait{5};
inline constexpr std::chrono::seconds kSlackRateLimitedWait{60};
inline constexpr std::chrono::seconds kSlackFailedWait{5};
inline constexpr std::chrono::seconds kSlackUnloadableWait{5};
inline constexpr std::chrono::seconds kSlackNoTokenWait{30};
// How many handled owner messages the runtime remembers; the oldest are forgotten first.
inline constexpr std::size_t kSlackHandledMemory = 2048;
// One batch: the most messages one history read asks Slack for.
inline constexpr std::size_t kSlackMessagesPerBatch = 50;

struct SlackDiscoveryMemory {
  // The code the discovery positions belong to: its seal and when it was issued.
  std::optional<std::pair<std::string, std::uint64_t>> code;
  std::map<std::string, std::string> discovery_positions;  // conversation id -> newest ts judged
};

// Whether `a` is numerically greater than `b`, both decimal numbers as Slack writes a ts
// ("1700000000.000100"); none when either does not read as one.
std::optional<bool> slack_ts_greater(std::string_view a, std::string_view b);

// conversations.history of the channel (limit 50, after `oldest` when given) under a lease of its
// own, oldest first. "parse" "conversations.history parse: ...", or the mapped error word.
Result<std::vector<SlackMessage>> fetch_slack_history(std::string_view token, std::string_view channel_id,
                                                      std::optional<std::string_view> oldest);

// One discovery pass while no owner is paired: an expired code cleared, otherwise every direct
// message newer than the code and the conversation's position judged once against it.
Result<void> run_slack_discovery(std::string_view token, const SlackConfig& config, SlackDiscoveryMemory& memory);

// The wait after a pass that failed with `error` (not "auth"): 60 s for "rate_limited", else 5 s,
// and never less than the wait Slack asked for ("retryAfterSeconds").
std::chrono::seconds slack_failed_pass_wait(const Error& error);

// The row; `memory` is the test's own when given.
ChannelSpec slack_channel_spec(std::shared_ptr<SlackDiscoveryMemory> memory = {});

}  // namespace zorvik::channels
