// The Telegram channel's state and the Bot API calls made outside its poller: the configuration
// file `telegram/config.json` in the data folder, the bot token in the credential store (target
// "ai.zorvik.studio.telegram.bot." + the bot's username, never in the file), getMe and
// sendMessage. The Bot API's base address comes from the service configuration; without it
// nothing is sent.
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

// The module's errors: the code ("io", "parse", "not_found", "auth", "not_configured",
// "transport", "upstream", "not_paired", "disabled", "rate_limited", ...), the message, and the
// wait Telegram asked for as the detail kRetryAfterDetail (whole seconds).
inline constexpr std::string_view kTelegramAuthCode = "auth";
inline constexpr std::string_view kRetryAfterDetail = "retryAfterSeconds";
// The wait a refusal carries, when Telegram asked for one.
std::optional<std::uint64_t> telegram_retry_after(const Error& error);

struct TelegramConfig {
  std::optional<std::string> botUsername;
  std::optional<std::uint64_t> botId;
  std::optional<std::int64_t> ownerChatId;
  std::optional<std::uint64_t> ownerUserId;
  std::optional<std::string> bindingGeneration;
  std::optional<std::int64_t> lastUpdateId;
  std::optional<std::string> pairingCode;
  std::optional<std::uint64_t> pairingCodeIssuedAt;
  std::uint32_t pairingFailedAttempts = 0;
  std::vector<PairingAttemptRecord> pairingAttempts;
  bool enabled = false;
  std::optional<std::string> disabledReason;
  std::optional<std::uint64_t> disabledAt;
  std::optional<std::uint64_t> competingReaderDetectedAt;
  std::optional<std::string> competingReaderDetail;
  std::optional<std::string> legacyTokenRejectedSha256;
  std::optional<std::uint64_t> legacyTokenRejectedAt;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
};

// The record as its file holds it: two-space indent, the keys in declaration order, absent
// values of the first eight written as null, the later optional ones left out.
std::string telegram_config_text(const TelegramConfig& config);
// Reads the file's text; "parse config: ..." for a text that is not such a record.
Result<TelegramConfig> parse_telegram_config(std::string_view text);

// The empty configuration when the file is missing (or not a regular file); "io" "read config:
// ..." when it cannot be read, "parse" when it cannot be understood.
Result<TelegramConfig> load_telegram_config();
// Stamps updatedAt (and createdAt when 0) and replaces the file through config.tmp.
Result<void> save_telegram_config(TelegramConfig& config);

// Digits, a colon, then at least 30 ASCII letters, digits, '-' or '_'.
bool check_telegram_token_shape(std::string_view token);

inline constexpr std::string_view kTelegramTokenTargetPrefix = "ai.zorvik.studio.telegram.bot.";
// "not_found" "token not found" when nothing is stored under the username.
Result<std::string> load_telegram_bot_token(std::string_view bot_username);
Result<void> save_telegram_bot_token(std::string_view bot_username, std::string_view token);

// Deletes the stored conversation history of the chat, when there is one; failures are ignored.
void forget_telegram_history(std::optional<std::int64_t> chat_id);

struct TelegramBotIdentity {
  std::int64_t id = 0;
  std::optional<std::string> username;
};
// getMe. An answer whose "ok" is not true is "auth" with Telegram's description ("auth failed").
Result<TelegramBotIdentity> telegram_get_me(std::string_view token);
// sendMessage to the chat, under the outbound lease.
Result<void> telegram_send_text(std::string_view token, std::int64_t chat_id, std::string_view text);
// Refused unless the channel is connected, paired and enabled; then sent to the owner's chat.
Result<void> telegram_send_to_owner(std::string_view text);

// The long-poll loop is not part of this build: it says so once and starts nothing.
void start_telegram_poller();

}  // namespace zorvik::channels
