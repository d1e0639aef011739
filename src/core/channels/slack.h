// The Slack channel's state: the configuration file `slack/config.json` in the data folder and
// the bot token in the credential store (target "ai.zorvik.studio.slack.bot." + the workspace id,
// user "slack-bot", never in the file), with the one lock every writer of the file holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/channels/pairing.h"
#include "core/channels/telegram.h"  // UnreadableConfig

namespace zorvik::channels {

struct SlackConfig {
  std::optional<std::string> teamId;
  std::optional<std::string> teamName;
  std::optional<std::string> botUserId;
  std::optional<std::string> ownerUserId;
  std::optional<std::string> ownerChannelId;
  std::optional<std::string> bindingGeneration;
  std::optional<std::string> lastTs;
  std::optional<std::string> pairingCode;
  std::optional<std::uint64_t> pairingCodeIssuedAt;
  std::vector<PairingAttemptRecord> pairingAttempts;
  std::uint32_t pairingFailedAttempts = 0;
  bool enabled = false;
  std::optional<std::string> disabledReason;
  std::optional<std::uint64_t> disabledAt;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
};

std::string slack_config_text(const SlackConfig& config);
Result<SlackConfig> parse_slack_config(std::string_view text);
// The empty configuration when the file is missing; "io" or "parse" errors otherwise.
Result<SlackConfig> load_slack_config();
// Stamps updatedAt (and createdAt when 0) and replaces the file through config.tmp, under the
// configuration's lock.
Result<void> save_slack_config(SlackConfig& config);
// One writer's change: load, change and save under the configuration's lock, so that two writers
// never lose each other's fields (a pairing code minted while the poller saves its read position).
// The change makes no network call; a change that fails saves nothing and is the result. With
// `start_empty` a file that does not load is replaced by the changed empty configuration; with
// `fail` (the poller's way) it is left as it is and its load error is the result.
using SlackConfigChange = std::function<Result<void>(SlackConfig&)>;
Result<SlackConfig> update_slack_config(const SlackConfigChange& change,
                                        UnreadableConfig unreadable = UnreadableConfig::fail);

inline constexpr std::string_view kSlackTokenTargetPrefix = "ai.zorvik.studio.slack.bot.";
inline constexpr std::string_view kSlackTokenUser = "slack-bot";
// "not_found" "token not found" when nothing is stored under the workspace id.
Result<std::string> load_slack_bot_token(std::string_view team_id);
// Creates or replaces the workspace's credential; "io" with the store's text on failure.
Result<void> save_slack_bot_token(std::string_view team_id, std::string_view token);
// Removes the workspace's credential; a failure is ignored.
void delete_slack_bot_token(std::string_view team_id);

// Deletes the stored history of the owner's conversation, when there is one.
void forget_slack_history(const SlackConfig& config);

// chat.postMessage (slack_post_message) under an outbound lease of its own.
Result<void> slack_send_text(std::string_view token, std::string_view channel_id, std::string_view text);

}  // namespace zorvik::channels
