/*
 * Turns a pasted bot token into a connected Telegram channel and derives the status view from the
 * stored configuration. connect_telegram runs the steps in a fixed order: normalise the token, ask
 * getMe who it belongs to, store the token, change the configuration, delete the previous bot's
 * token, start the poller. A failure up to the configuration change returns before the later
 * steps, so the old token is deleted only after the new configuration is saved. The status
 * returned comes from the configuration just saved, through the same mapping the status tool uses.
 */
#include "core/channels/telegram_connect.h"

#include <utility>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_spec.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::channels {

namespace {

// Empty text counts as not digits, so "bot:abc" keeps its "bot" in normalize_telegram_token and is
// left to the shape check.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

TelegramStatus telegram_status_from_config(const TelegramConfig& config) {
  TelegramStatus status;
  status.botUsername = config.botUsername;
  status.botId = config.botId;
  status.ownerChatId = config.ownerChatId;
  status.enabled = config.enabled;
  // Pairing has no flag of its own: a stored owner chat is what makes the channel paired.
  status.paired = config.ownerChatId.has_value();
  status.awaitingPairingCode = config.pairingCode.has_value();
  status.disabledReason = config.disabledReason;
  status.disabledAtSecs = config.disabledAt;
  status.competingReaderDetected = config.competingReaderDetectedAt.has_value();
  // A rejected legacy token is reported only while no bot is named, so once a bot is connected the
  // old rejection no longer shows.
  status.legacyTokenRejected = config.legacyTokenRejectedSha256.has_value() && !config.botUsername;
  return status;
}

OrderedJson telegram_status_json(const TelegramStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["botUsername"] = json_or_null(status.botUsername);
  out["botId"] = json_or_null(status.botId);
  out["ownerChatId"] = json_or_null(status.ownerChatId);
  out["enabled"] = status.enabled;
  out["paired"] = status.paired;
  out["awaitingPairingCode"] = status.awaitingPairingCode;
  out["disabledReason"] = json_or_null(status.disabledReason);
  out["disabledAtSecs"] = json_or_null(status.disabledAtSecs);
  out["competingReaderDetected"] = status.competingReaderDetected;
  out["legacyTokenRejected"] = status.legacyTokenRejected;
  return out;
}

Result<std::string> normalize_telegram_token(std::string_view pasted) {
  std::string_view token = unicode::trim_white_space(pasted);
  if (token.empty()) return fail(telegram_error_text("invalid", "bot_token is empty"));
  // Cuts from the first "/bot", so an address ending in "/bot123:ABC/getMe" becomes
  // "123:ABC/getMe" here and "123:ABC" after the next step. This must come before the cut at a
  // slash, which would otherwise stop at the slashes of the address itself.
  if (const auto bot = token.find("/bot"); bot != std::string_view::npos) token = token.substr(bot + 4);
  if (const auto slash = token.find('/'); slash != std::string_view::npos) token = token.substr(0, slash);
  // A leading "bot" is dropped only when digits alone stand between it and the first colon:
  // "bot123:ABC" becomes "123:ABC", while "botx:ABC" stays as it is and goes to the shape check.
  if (token.starts_with("bot")) {
    const std::string_view after = token.substr(3);
    if (const auto colon = after.find(':'); colon != std::string_view::npos && all_digits(after.substr(0, colon)))
      token = after;
  }
  // Trimmed again because the cuts can expose inner spaces, as in "/bot 123:ABC".
  token = unicode::trim_white_space(token);
  if (!check_telegram_token_shape(token))
    return fail(telegram_error_text(
        "invalid",
        "bot_token must look like `<bot_id>:<35-char-hash>` \xE2\x80\x94 paste the whole token from @BotFather "
        "(/mybots \xE2\x86\x92 your bot \xE2\x86\x92 API Token)"));
  return std::string(token);
}

Result<TgUser> telegram_get_me(std::string_view token) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(telegram_error_from_tool_error(lease.error()));
  const std::string body = ZORVIK_TRY(telegram_api_call(token, "getMe", std::nullopt, 10, *lease));
  // The answer is judged in order: unreadable, refused by Telegram, lease no longer valid, and
  // last a missing user. Both texts that quote Telegram's answer pass through redaction, since
  // they may repeat the token.
  auto answer = read_tg_get_me_result(body);
  if (!answer)
    return fail(make_telegram_error("parse", redact_telegram_token("getMe parse: " + answer.error().message + "; raw=" +
                                                                       std::string(unicode::take_scalars(body, 200)),
                                                                   token)));
  if (!answer->ok)
    return fail(make_telegram_error(kTelegramAuthCode,
                                    redact_telegram_token(answer->description.value_or("auth failed"), token)));
  // The lease is checked again after the wait on the network, so a lease that ended during the
  // call gives an error instead of a user that connect_telegram would act on.
  if (auto checked = foundation::check_outbound_lease(*lease); !checked)
    return fail(telegram_error_from_tool_error(checked.error()));
  if (!answer->result) return fail(telegram_error_text("upstream", "getMe returned no user"));
  return std::move(*answer->result);
}

Result<TelegramStatus> connect_telegram(std::string_view pasted_token, ChannelControl* control) {
  std::string token = ZORVIK_TRY(normalize_telegram_token(pasted_token));
  // Wipes this function's copy of the token on every way out, including the early returns below.
  // It holds a reference and is declared after the token, so it is destroyed first, while the
  // string still exists.
  struct Wipe {
    std::string& secret;
    ~Wipe() { secure_wipe(secret); }
  } wipe{token};
  const TgUser bot = ZORVIK_TRY(telegram_get_me(token));
  // The username is the name the token is stored under, so a bot without one cannot be connected.
  if (!bot.username) return fail(telegram_error_text("upstream", "bot has no username"));
  const std::uint64_t bot_id = static_cast<std::uint64_t>(bot.id);
  // The token is stored before the configuration names it, so a saved username always has one.
  ZORVIK_TRY(save_telegram_bot_token(*bot.username, token));
  // Filled inside the update, from the very configuration being replaced, so the clean-up below
  // compares with the name that was really there.
  std::optional<std::string> old_username;
  auto saved = update_telegram_config(
      [&](TelegramConfig& config) -> Result<void> {
        old_username = config.botUsername;
        // A configuration without a bot id counts as another bot, so its pairing is dropped too.
        const bool same_bot = config.botId && *config.botId == bot_id;
        if (!same_bot) {
          // The history is forgotten before ownerChatId is reset, because that id says whose
          // history it is.
          forget_telegram_history(config.ownerChatId);
          config.ownerChatId.reset();
          config.ownerUserId.reset();
          config.bindingGeneration.reset();
          config.pairingCode.reset();
          config.pairingCodeIssuedAt.reset();
          // The read position belongs to the old bot's updates and would mean nothing for the new
          // one.
          config.lastUpdateId.reset();
          config.pairingAttempts.clear();
          config.pairingFailedAttempts = 0;
        }
        config.botUsername = *bot.username;
        config.botId = bot_id;
        config.enabled = true;
        config.disabledReason.reset();
        config.disabledAt.reset();
        config.competingReaderDetectedAt.reset();
        config.competingReaderDetail.reset();
        config.legacyTokenRejectedSha256.reset();
        config.legacyTokenRejectedAt.reset();
        // Authority bound to the previous binding must stop matching after a reconnect.
        if (same_bot && config.ownerChatId && config.ownerUserId) config.bindingGeneration = random_hex(16);
        return {};
      },
      UnreadableConfig::start_empty);
  if (!saved) return fail(saved.error());
  // When the name is unchanged the token must stay, since the new one was saved under that same
  // name above.
  if (old_username && *old_username != *bot.username) delete_telegram_bot_token(*old_username);
  start_channel(control, "telegram");
  return telegram_status_from_config(*saved);
}

}  // namespace zorvik::channels
