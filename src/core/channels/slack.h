// The Slack channel's state and the one Web API call made outside its poller: the configuration
// file `slack/config.json` in the data folder, the bot token in the credential store (target
// "ai.zorvik.studio.slack.bot." + the workspace id, never in the file) and chat.postMessage.
// The Web API's base address comes from the service configuration; without it nothing is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/channels/pairing.h"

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
// Stamps updatedAt (and createdAt when 0) and replaces the file through config.tmp.
Result<void> save_slack_config(SlackConfig& config);

inline constexpr std::string_view kSlackTokenTargetPrefix = "ai.zorvik.studio.slack.bot.";
// "not_found" "token not found" when nothing is stored under the workspace id.
Result<std::string> load_slack_bot_token(std::string_view team_id);

// Deletes the stored history of the owner's conversation, when there is one.
void forget_slack_history(const SlackConfig& config);

// chat.postMessage under the outbound lease.
Result<void> slack_send_text(std::string_view token, std::string_view channel_id, std::string_view text);

}  // namespace zorvik::channels
