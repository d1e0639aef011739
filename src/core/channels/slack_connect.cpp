/*
 * Connects a Slack workspace from a bot token, switches the channel on or off, disconnects it, and
 * turns its configuration into the status the pages see. A connect runs in a fixed order: local
 * checks of the token, auth.test, the credential store, the configuration file, then the poller,
 * so a failure at one stage leaves the later ones untouched. The configuration is the shared
 * state, and its writes here go through update_slack_config.
 */
#include "core/channels/slack_connect.h"

#include <utility>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_spec.h"
#include "core/channels/slack_api.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::channels {

SlackStatus slack_status_from_config(const SlackConfig& config) {
  SlackStatus status;
  status.teamId = config.teamId;
  status.teamName = config.teamName;
  status.botUserId = config.botUserId;
  status.ownerUserId = config.ownerUserId;
  status.enabled = config.enabled;
  // Paired follows the owner's conversation, not ownerUserId, so an owner id alone still shows as
  // unpaired.
  status.paired = config.ownerChannelId.has_value();
  status.awaitingPairingCode = config.pairingCode.has_value();
  return status;
}

OrderedJson slack_status_json(const SlackStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["teamId"] = json_or_null(status.teamId);
  out["teamName"] = json_or_null(status.teamName);
  out["botUserId"] = json_or_null(status.botUserId);
  out["ownerUserId"] = json_or_null(status.ownerUserId);
  out["enabled"] = status.enabled;
  out["paired"] = status.paired;
  out["awaitingPairingCode"] = status.awaitingPairingCode;
  return out;
}

Result<SlackStatus> connect_slack(std::string_view bot_token, ChannelControl* control) {
  // A configuration that can't be read counts as empty here, in line with
  // UnreadableConfig::start_empty in the update below.
  auto loaded = load_slack_config();
  const SlackConfig before = loaded ? std::move(*loaded) : SlackConfig{};
  if (before.teamId || before.enabled)
    return fail(tool_error_new(
        "invalid",
        "Slack is already configured; token or workspace replacement requires exact-action settings approval."));
  // Trimming comes first, so a token pasted with a trailing newline passes the prefix test and is
  // stored without it.
  std::string token(unicode::trim_white_space(bot_token));
  if (token.empty()) return fail(tool_error_new("invalid", "bot_token is empty"));
  if (!token.starts_with(kSlackBotTokenPrefix)) {
    secure_wipe(token);
    return fail(tool_error_with_message(
        "invalid", "expected a BOT token starting with `" + std::string(kSlackBotTokenPrefix) +
                       "` (from your Slack app's OAuth & Permissions page after installing to the workspace). User "
                       "tokens (" +
                       std::string(kSlackUserTokenPrefix) + ") and app tokens (" + std::string(kSlackAppTokenPrefix) +
                       ") won't work here."));
  }
  // The lambda gives the lease and the early returns of ZORVIK_TRY a scope of their own: whatever
  // fails inside, control comes back here and the token is wiped before the error goes out.
  auto checked = [&]() -> Result<SlackAuthTest> {
    auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
    const std::string answer = ZORVIK_TRY(slack_api_post(token, "auth.test", "{}", lease));
    auto read = read_slack_auth_test(answer);
    if (!read)
      return fail(tool_error_parse("auth.test parse: " + read.error().message +
                                   "; raw=" + std::string(unicode::take_scalars(answer, 200))));
    if (!read->ok) return fail(map_slack_error(read->error.value_or("auth failed")));
    if (!read->team_id) return fail(tool_error_new("upstream", "auth.test returned no team_id"));
    return std::move(*read);
  }();
  if (!checked) {
    secure_wipe(token);
    return fail(checked.error());
  }
  auto stored = save_slack_bot_token(*checked->team_id, token);
  // Wiped before the store's result is looked at, so a failed store leaves no copy in this string
  // either.
  secure_wipe(token);
  ZORVIK_TRY(stored);
  const SlackConfig saved = ZORVIK_TRY(update_slack_config(
      [&](SlackConfig& config) -> Result<void> {
        config.teamId = checked->team_id;
        config.teamName = checked->team;
        config.botUserId = checked->user_id;
        config.enabled = true;
        if (config.ownerUserId && config.ownerChannelId) config.bindingGeneration = random_hex(16);
        return {};
      },
      UnreadableConfig::start_empty));
  // By now the file names the workspace and holds the enabled flag, so the poller starts against a
  // finished configuration.
  start_channel(control, "slack");
  return slack_status_from_config(saved);
}

Result<bool> slack_set_enabled(bool enabled, ChannelControl* control) {
  ZORVIK_TRY(update_slack_config(
      [enabled](SlackConfig& config) -> Result<void> {
        config.enabled = enabled;
        config.disabledReason.reset();
        config.disabledAt.reset();
        return {};
      },
      UnreadableConfig::start_empty));
  // Switching off stops nothing here; it only changes the stored configuration.
  if (enabled) start_channel(control, "slack");
  return enabled;
}

Result<void> slack_disconnect() {
  ZORVIK_TRY(update_slack_config(
      [](SlackConfig& config) -> Result<void> {
        // The token is stored under the workspace id, so it has to go while teamId is still set;
        // the history is likewise cleared before the owner's ids are.
        if (config.teamId) delete_slack_bot_token(*config.teamId);
        forget_slack_history(config);
        config.teamId.reset();
        config.teamName.reset();
        config.botUserId.reset();
        config.ownerUserId.reset();
        config.ownerChannelId.reset();
        config.lastTs.reset();
        config.pairingCode.reset();
        config.enabled = false;
        return {};
      },
      UnreadableConfig::start_empty));
  return {};
}

}  // namespace zorvik::channels
