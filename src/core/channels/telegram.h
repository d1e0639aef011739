// The Telegram channel's state: the configuration file `telegram/config.json` in the data
// folder, the bot token in the credential store (target "ai.zorvik.studio.telegram.bot." + the
// bot's username, never in the file), and the module's error record. The Bot API client is in
// telegram_api.h, connecting and the status view in telegram_connect.h.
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

namespace zorvik::channels {

// The module's errors are the one error record: its code is the kind ("io", "parse",
// "not_found", "invalid", "not_paired", "disabled", "auth", "conflict", "rate_limited",
// "upstream", or a code passed on from the HTTPS client or the outbound lease such as "halted",
// "lease_expired", "timeout"), its message the sentence for the owner or the assistant, and the
// wait Telegram asked for is the detail kRetryAfterDetail (whole seconds).
inline constexpr std::string_view kTelegramAuthCode = "auth";
inline constexpr std::string_view kTelegramConflictCode = "conflict";
inline constexpr std::string_view kTelegramRateLimitedCode = "rate_limited";
inline constexpr std::string_view kRetryAfterDetail = "retryAfterSeconds";
using TelegramError = Error;
// The wait a refusal carries, when Telegram asked for one.
std::optional<std::uint64_t> telegram_retry_after(const Error& error);
// The three constructors, all without a wait.
TelegramError make_telegram_error(std::string_view kind, std::string message);
TelegramError telegram_error_text(std::string_view kind, std::string_view message);
// {kind = code, message}; nothing else of the error is kept.
TelegramError telegram_error_from_tool_error(const Error& error);
// {"kind", "message"} and "retry_after" when there is one: how a failed page command answers.
OrderedJson telegram_error_to_json(const TelegramError& error);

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
// ..." when it cannot be read, "parse" when it cannot be understood. A record with an owner chat
// and user but no binding generation gets a fresh one, saved at once (under the lock, against the
// file as it then is); a failure of that save is the load's.
Result<TelegramConfig> load_telegram_config();
// Stamps updatedAt (and createdAt when 0) and replaces the file through config.tmp, under the
// configuration's lock.
Result<void> save_telegram_config(TelegramConfig& config);

// One writer's change: load, change and save under the configuration's lock, so that two writers
// never lose each other's fields (a pairing code minted while another saves a stale copy). The
// change must make no network call; a change that fails saves nothing and is the result. With
// `start_empty`, a file that does not load is replaced by the changed empty configuration.
enum class UnreadableConfig { fail, start_empty };
using TelegramConfigChange = std::function<Result<void>(TelegramConfig&)>;
Result<TelegramConfig> update_telegram_config(const TelegramConfigChange& change,
                                              UnreadableConfig unreadable = UnreadableConfig::fail);

// Digits, a colon, then at least 30 ASCII letters, digits, '-' or '_'.
bool check_telegram_token_shape(std::string_view token);

inline constexpr std::string_view kTelegramTokenTargetPrefix = "ai.zorvik.studio.telegram.bot.";
// "not_found" "token not found" when nothing is stored under the username.
Result<std::string> load_telegram_bot_token(std::string_view bot_username);
Result<void> save_telegram_bot_token(std::string_view bot_username, std::string_view token);
// Removes the username's credential; a failure is ignored.
void delete_telegram_bot_token(std::string_view bot_username);

// Deletes the stored conversation history of the chat, when there is one; failures are ignored.
void forget_telegram_history(std::optional<std::int64_t> chat_id);

// Appends one audit event of the surface "telegram"; a failure to append is ignored.
void record_telegram_audit_event(std::string kind, std::string severity, std::string summary,
                                 std::optional<Json> details);

}  // namespace zorvik::channels
