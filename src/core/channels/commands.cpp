/*
 * Answers the Telegram, Teams and Slack commands. A body that takes arguments reads them first,
 * then runs its work in a blocking section and turns the result into a JSON reply or a rejection
 * in its service's form. The status bodies do not reject: when nothing can be loaded they describe
 * a default configuration or status. Bodies that may start a row look up the channel control from
 * the call's services, and it may be null.
 */
#include "core/channels/commands.h"

#include <functional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "core/channels/channel_spec.h"
#include "core/channels/operations.h"
#include "core/channels/slack_connect.h"
#include "core/channels/teams.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_connect.h"
#include "platform/runtime.h"

namespace zorvik::channels {

namespace {

using foundation::CommandOutcome;
using foundation::CommandRequest;

Result<std::string> read_connect_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "args"));
  return json_field::string(value, "bot_token");
}

Result<bool> read_set_enabled_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "args"));
  return json_field::boolean(value, "enabled");
}

// File, credential and network work: off the shared workers.
template <typename T>
Result<T> blocking(const char* name, std::function<Result<T>()> work) {
  // Two layers of failure meet here: the section may end without a value, which becomes an
  // "internal" error, or the work itself may return an error, which passes through unchanged
  // inside *out.
  auto out = platform::run_blocking_section<Result<T>>(name, std::move(work));
  if (!out) return fail(make_telegram_error("internal", "the command's work ended without an answer"));
  return std::move(*out);
}

std::unexpected<OrderedJson> rejected(const Error& error) { return std::unexpected(telegram_error_to_json(error)); }

// Slack's commands answer the plain {"kind", "message"} of a failure.
std::unexpected<OrderedJson> slack_rejected(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

}  // namespace

CommandOutcome telegram_connect_body(const CommandRequest& call) {
  auto token = ZORVIK_TRY(foundation::arg_record(call, "args", read_connect_args));
  auto status = blocking<TelegramStatus>("telegram-connect",
                                         [&] { return connect_telegram(token, channel_control(call.services)); });
  // Wiped before the status is examined, so a failed connect clears this copy of the token just as
  // a successful one does. The work captures the token by reference, so the wipe has to stay after
  // the call.
  secure_wipe(token);
  if (!status) return rejected(status.error());
  return telegram_status_json(*status);
}

CommandOutcome telegram_status_body(const CommandRequest&) {
  auto config = blocking<TelegramConfig>("telegram-status", [] { return load_telegram_config(); });
  // A failed load is shown as a default TelegramConfig; nothing is saved by this fallback.
  return telegram_status_json(telegram_status_from_config(config ? *config : TelegramConfig{}));
}

CommandOutcome telegram_set_enabled_body(const CommandRequest& call) {
  const bool enabled = ZORVIK_TRY(foundation::arg_record(call, "args", read_set_enabled_args));
  auto saved = blocking<TelegramConfig>("telegram-set-enabled", [enabled] {
    return update_telegram_config(
        [enabled](TelegramConfig& config) -> Result<void> {
          config.enabled = enabled;
          // Cleared whether switching on or off: after an explicit choice, an earlier switch-off
          // reason and its time no longer explain the current state.
          config.disabledReason.reset();
          config.disabledAt.reset();
          return {};
        },
        UnreadableConfig::start_empty);
  });
  if (!saved) return rejected(saved.error());
  // Started only after the save succeeded, because the control starts a row only when it is
  // configured and switched on. Switching off makes no stop call here; a row reports that its
  // channel is off through its batch's `end`.
  if (enabled) start_channel(channel_control(call.services), "telegram");
  return OrderedJson(enabled);
}

CommandOutcome telegram_disconnect_body(const CommandRequest&) {
  auto saved = blocking<TelegramConfig>("telegram-disconnect", [] {
    return update_telegram_config(
        [](TelegramConfig& config) -> Result<void> {
          // The token and the history are found through botUsername and ownerChatId, so both must
          // be removed before the config is reset below.
          if (config.botUsername) delete_telegram_bot_token(*config.botUsername);
          forget_telegram_history(config.ownerChatId);
          // These three values are carried across the reset: the rejected legacy token's hash and
          // time, and the creation time. Every other field returns to its default, so a new field
          // that must survive a disconnect has to be copied here too.
          const auto rejected_sha = config.legacyTokenRejectedSha256;
          const auto rejected_at = config.legacyTokenRejectedAt;
          const auto created = config.createdAt;
          config = TelegramConfig{};
          config.legacyTokenRejectedSha256 = rejected_sha;
          config.legacyTokenRejectedAt = rejected_at;
          config.createdAt = created;
          return {};
        },
        UnreadableConfig::start_empty);
  });
  if (!saved) return rejected(saved.error());
  return OrderedJson(true);
}

CommandOutcome telegram_generate_pairing_code_body(const CommandRequest&) {
  auto code = blocking<std::string>("telegram-pairing", [] { return telegram_pairing_mint(); });
  if (!code) return rejected(code.error());
  // The reply is the bare code as a JSON string, not an object.
  OrderedJson out = std::move(*code);
  return out;
}

CommandOutcome teams_status_body(const CommandRequest&) {
  // Calls the section directly instead of through blocking, since compute_teams_status returns a
  // plain status with no error to pass on. A section without an answer falls back to a default
  // TeamsStatus.
  auto status = platform::run_blocking_section<TeamsStatus>("teams-status", [] { return compute_teams_status(); });
  return teams_status_json(status.value_or(TeamsStatus{}));
}

CommandOutcome teams_disable_body(const CommandRequest&) {
  auto disabled = blocking<bool>("teams-disable", []() -> Result<bool> {
    // ZORVIK_TRY returns from the lambda, not from the command, so a failed switch-off arrives in
    // `disabled`. The true only gives blocking a value to carry on success.
    ZORVIK_TRY(teams_disable());
    return true;
  });
  if (!disabled) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = disabled.error().code;
    out["message"] = disabled.error().message;
    return std::unexpected(std::move(out));
  }
  return OrderedJson(true);
}

CommandOutcome slack_connect_body(const CommandRequest& call) {
  auto token = ZORVIK_TRY(foundation::arg_record(call, "args", read_connect_args));
  auto status =
      blocking<SlackStatus>("slack-connect", [&] { return connect_slack(token, channel_control(call.services)); });
  // Comes before the error check for the same reason as in telegram_connect_body: both outcomes
  // must clear the token.
  secure_wipe(token);
  if (!status) return slack_rejected(status.error());
  return slack_status_json(*status);
}

CommandOutcome slack_status_body(const CommandRequest&) {
  auto config = blocking<SlackConfig>("slack-status", [] { return load_slack_config(); });
  return slack_status_json(slack_status_from_config(config ? *config : SlackConfig{}));
}

CommandOutcome slack_generate_pairing_code_body(const CommandRequest&) {
  auto code = blocking<std::string>("slack-pairing", [] { return slack_pairing_mint(); });
  if (!code) return slack_rejected(code.error());
  OrderedJson out = std::move(*code);
  return out;
}

CommandOutcome slack_disconnect_body(const CommandRequest&) {
  auto done = blocking<bool>("slack-disconnect", []() -> Result<bool> {
    ZORVIK_TRY(slack_disconnect());
    return true;
  });
  // A failure is turned into its rejection by command_reply_to_json and returned by ZORVIK_TRY, so
  // only a successful reply is wrapped here.
  return OrderedJson(ZORVIK_TRY(foundation::command_reply_to_json(std::move(done))));
}

CommandOutcome slack_set_enabled_body(const CommandRequest& call) {
  const bool enabled = ZORVIK_TRY(foundation::arg_record(call, "args", read_set_enabled_args));
  // Unlike the Telegram switch, which starts its row from the command body, this hands the control
  // to slack_set_enabled along with the flag. The pointer is looked up before the section begins
  // and captured by value.
  auto set = blocking<bool>("slack-set-enabled", [enabled, control = channel_control(call.services)] {
    return slack_set_enabled(enabled, control);
  });
  return OrderedJson(ZORVIK_TRY(foundation::command_reply_to_json(std::move(set))));
}

}  // namespace zorvik::channels
