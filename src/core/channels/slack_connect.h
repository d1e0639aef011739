// Connecting a Slack workspace and the channel's other set-up steps: the bot token checked with
// auth.test before anything is stored, kept in the credential store only, the configuration
// changed under its lock; the status the pages see; switching the channel on and off and
// disconnecting it. The poller lives above this area: the application puts its start into the
// slot below, which the steps here run after a connect and a re-enable. Used by the page
// commands and `channels.connect`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "core/channels/channel_spec.h"
#include "core/channels/slack.h"

namespace zorvik::channels {

// What the pages see of the channel: never the channel id, the binding generation, the read
// position or the pairing counters.
struct SlackStatus {
  std::optional<std::string> teamId;
  std::optional<std::string> teamName;
  std::optional<std::string> botUserId;
  std::optional<std::string> ownerUserId;
  bool enabled = false;
  bool paired = false;
  bool awaitingPairingCode = false;
};
SlackStatus slack_status_from_config(const SlackConfig& config);
// The seven keys in the order above, absent texts null.
OrderedJson slack_status_json(const SlackStatus& status);

inline constexpr std::string_view kSlackBotTokenPrefix = "xoxb-";
inline constexpr std::string_view kSlackUserTokenPrefix = "xoxp-";
inline constexpr std::string_view kSlackAppTokenPrefix = "xapp-";

// Refused while a workspace is recorded or the channel is on; the trimmed token must be a bot
// token that auth.test accepts with a workspace id. Then the token is stored under that id, the
// workspace recorded and the channel switched on (an owner left in the file keeps the pairing
// with a new binding generation), and the poller started through `control` (none: none starts).
// A refusal before the store stores nothing.
Result<SlackStatus> connect_slack(std::string_view bot_token, ChannelControl* control);

// Sets the flag and clears the poller's switch-off reason; starts the poller through `control`
// when switched on.
Result<bool> slack_set_enabled(bool enabled, ChannelControl* control);
// Deletes the workspace's token and the owner conversation's history, and forgets the workspace,
// the owner, the read position and the code; keeps the binding generation and the counters. A
// running poller finds the channel disconnected on its next cycle.
Result<void> slack_disconnect();

}  // namespace zorvik::channels
