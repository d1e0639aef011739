/*
 * Reads and writes the Telegram channel's record, keeps the bot token apart from it in the
 * credential store, and shapes the module's errors. A plain load reads without the lock and goes
 * through update_telegram_config only when the owner's binding lacks a generation. That function
 * holds one mutex from the read to the write; it and save_telegram_config both end in save_locked,
 * which sets the time stamps. The mutex is not recursive, so a change passed to
 * update_telegram_config must not load, save or update the configuration itself.
 */
#include "core/channels/telegram.h"

#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_state.h"
#include "core/foundation/audit.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

namespace {

Error telegram_error(std::string_view code, std::string message) {
  return tool_error_with_message(code, std::move(message));
}

std::mutex& telegram_config_lock() {
  static std::mutex lock;
  return lock;
}

// The file as it is, without the binding back-fill.
Result<TelegramConfig> read_telegram_config_file() {
  auto path = ZORVIK_TRY(channel_config_path("telegram"));
  auto text = ZORVIK_TRY(read_channel_config(path));
  // The fresh record has createdAt 0, which save_locked takes as never saved.
  if (!text) return TelegramConfig{};
  return parse_telegram_config(*text);
}

// Records written before owner bindings had generations get one: an owner chat and user without
// a generation would otherwise never be bound.
bool needs_binding_backfill(const TelegramConfig& config) {
  // Presence is tested, not value: an owner chat id of 0 counts as set, and an empty generation
  // text counts as a generation.
  return config.ownerChatId && config.ownerUserId && !config.bindingGeneration;
}

// The save itself; the caller holds the lock.
Result<void> save_locked(TelegramConfig& config) {
  // updatedAt comes first because a new record copies it: a first save at second 1000 gives 1000
  // for both, a later one at 1500 changes only updatedAt. Both are set before the write, so the
  // caller's record keeps the new stamps even when the write fails.
  config.updatedAt = unix_now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  auto path = ZORVIK_TRY(channel_config_path("telegram"));
  ZORVIK_TRY(write_channel_config(path, telegram_config_text(config)));
  return {};
}

}  // namespace

std::optional<std::uint64_t> telegram_retry_after(const Error& error) {
  if (!error.details || !error.details->is_object()) return std::nullopt;
  const auto wait = error.details->find(kRetryAfterDetail);
  if (wait == error.details->end() || !wait->is_number_integer()) return std::nullopt;
  // A signed number may still be positive, so the sign is tested before the conversion; -5 would
  // otherwise come out as 18446744073709551611 seconds.
  if (!wait->is_number_unsigned() && wait->get<std::int64_t>() < 0) return std::nullopt;
  return wait->get<std::uint64_t>();
}

TelegramError make_telegram_error(std::string_view kind, std::string message) {
  return telegram_error(kind, std::move(message));
}

TelegramError telegram_error_text(std::string_view kind, std::string_view message) {
  return telegram_error(kind, std::string(message));
}

TelegramError telegram_error_from_tool_error(const Error& error) { return telegram_error(error.code, error.message); }

OrderedJson telegram_error_to_json(const TelegramError& error) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = error.code;
  out["message"] = error.message;
  if (auto wait = telegram_retry_after(error)) out["retry_after"] = *wait;
  return out;
}

// The text is built from the struct alone, so a key in the file that has no field does not survive
// the next save. A new field needs its line both here and in parse_telegram_config, under the same
// key.
std::string telegram_config_text(const TelegramConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["botUsername"] = json_or_null(config.botUsername);
  out["botId"] = json_or_null(config.botId);
  out["ownerChatId"] = json_or_null(config.ownerChatId);
  out["ownerUserId"] = json_or_null(config.ownerUserId);
  out["bindingGeneration"] = json_or_null(config.bindingGeneration);
  out["lastUpdateId"] = json_or_null(config.lastUpdateId);
  out["pairingCode"] = json_or_null(config.pairingCode);
  out["pairingCodeIssuedAt"] = json_or_null(config.pairingCodeIssuedAt);
  out["pairingFailedAttempts"] = config.pairingFailedAttempts;
  out["pairingAttempts"] = pairing_attempts_json(config.pairingAttempts);
  out["enabled"] = config.enabled;
  if (config.disabledReason) out["disabledReason"] = *config.disabledReason;
  if (config.disabledAt) out["disabledAt"] = *config.disabledAt;
  if (config.competingReaderDetectedAt) out["competingReaderDetectedAt"] = *config.competingReaderDetectedAt;
  if (config.competingReaderDetail) out["competingReaderDetail"] = *config.competingReaderDetail;
  if (config.legacyTokenRejectedSha256) out["legacyTokenRejectedSha256"] = *config.legacyTokenRejectedSha256;
  if (config.legacyTokenRejectedAt) out["legacyTokenRejectedAt"] = *config.legacyTokenRejectedAt;
  out["createdAt"] = config.createdAt;
  out["updatedAt"] = config.updatedAt;
  return json_text(out, JsonStyle::pretty);
}

Result<TelegramConfig> parse_telegram_config(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(telegram_error("parse", "parse config: " + parsed.error().message));
  RecordReader reader(*parsed);
  TelegramConfig config;
  reader.text("botUsername", config.botUsername);
  reader.unsigned_number("botId", config.botId);
  reader.signed_number("ownerChatId", config.ownerChatId);
  reader.unsigned_number("ownerUserId", config.ownerUserId);
  reader.text("bindingGeneration", config.bindingGeneration);
  reader.signed_number("lastUpdateId", config.lastUpdateId);
  reader.text("pairingCode", config.pairingCode);
  reader.unsigned_number("pairingCodeIssuedAt", config.pairingCodeIssuedAt);
  reader.counter("pairingFailedAttempts", config.pairingFailedAttempts);
  reader.attempts("pairingAttempts", config.pairingAttempts);
  reader.required_flag("enabled", config.enabled);
  reader.text("disabledReason", config.disabledReason);
  reader.unsigned_number("disabledAt", config.disabledAt);
  reader.unsigned_number("competingReaderDetectedAt", config.competingReaderDetectedAt);
  reader.text("competingReaderDetail", config.competingReaderDetail);
  reader.text("legacyTokenRejectedSha256", config.legacyTokenRejectedSha256);
  reader.unsigned_number("legacyTokenRejectedAt", config.legacyTokenRejectedAt);
  reader.required_unsigned("createdAt", config.createdAt);
  reader.required_unsigned("updatedAt", config.updatedAt);
  // The reads above return nothing themselves; the reader is asked once at the end, and a record
  // with a failed field is not handed out.
  if (auto failure = reader.failure()) return std::unexpected(telegram_error("parse", "parse config: " + *failure));
  return config;
}

Result<TelegramConfig> load_telegram_config() {
  auto config = ZORVIK_TRY(read_telegram_config_file());
  // This read was made without the lock and may be out of date, so it only decides whether an
  // update is needed. update_telegram_config reads and tests again: when two loads meet here, the
  // second finds the generation the first saved and keeps it.
  if (!needs_binding_backfill(config)) return config;
  // The back-fill is a change like any other: made against the file as it is under the lock.
  return update_telegram_config([](TelegramConfig&) -> Result<void> { return {}; });
}

// Writes the whole record as the caller holds it, over anything saved since it was read. The lock
// covers the write alone, so a change based on an earlier read belongs in update_telegram_config.
Result<void> save_telegram_config(TelegramConfig& config) {
  std::lock_guard lock(telegram_config_lock());
  return save_locked(config);
}

Result<TelegramConfig> update_telegram_config(const TelegramConfigChange& change, UnreadableConfig unreadable) {
  // Taken before the read and held to the return, since a save by another thread in between would
  // be overwritten.
  std::lock_guard lock(telegram_config_lock());
  auto loaded = read_telegram_config_file();
  if (!loaded && unreadable == UnreadableConfig::fail) return std::unexpected(std::move(loaded.error()));
  TelegramConfig config = loaded ? std::move(*loaded) : TelegramConfig{};
  // Done before the change, so that the change sees the generation. An owner that the change
  // itself sets without a generation is not covered by this pass; the next load or update fills it
  // in.
  if (needs_binding_backfill(config)) config.bindingGeneration = random_hex(16);
  ZORVIK_TRY(change(config));
  ZORVIK_TRY(save_locked(config));
  return config;
}

bool check_telegram_token_shape(std::string_view token) {
  const auto colon = token.find(':');
  // The first colon divides the parts; a second one falls into the rest and is refused there. A
  // colon at 0 needs its own test, because the digit loop would pass over an empty id.
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : token.substr(0, colon))
    if (c < '0' || c > '9') return false;
  const std::string_view rest = token.substr(colon + 1);
  if (rest.size() < 30) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> load_telegram_bot_token(std::string_view bot_username) {
  const std::string target = std::string(kTelegramTokenTargetPrefix) + std::string(bot_username);
  auto read = foundation::read_os_credential_text(target);
  if (!read) {
    const std::string text = foundation::display_credential_store_error(read.error());
    // The store's code for a failed read becomes "not_found", any other failure "io"; both keep
    // the store's own text.
    return std::unexpected(
        telegram_error(read.error().code == foundation::kCredentialReadFailed ? "not_found" : "io", text));
  }
  if (!*read) return std::unexpected(telegram_error("not_found", "token not found"));
  // The token leaves as an ordinary string, so wiping that copy falls to the caller, as
  // telegram_send_to_owner does after sending.
  return std::string((*read)->view());
}

Result<void> save_telegram_bot_token(std::string_view bot_username, std::string_view token) {
  // Loading, saving and deleting build the same target from the username byte for byte, so all
  // three need the same spelling.
  const std::string target = std::string(kTelegramTokenTargetPrefix) + std::string(bot_username);
  if (auto written = foundation::write_os_credential(target, "telegram-bot", token, false); !written)
    return std::unexpected(telegram_error("io", foundation::display_credential_store_error(written.error())));
  return {};
}

void forget_telegram_history(std::optional<std::int64_t> chat_id) {
  // Chat 42 has the key "telegram:42"; without a chat id nothing is cleared.
  if (chat_id) channel_history_clear("telegram:" + std::to_string(*chat_id));
}

void delete_telegram_bot_token(std::string_view bot_username) {
  static_cast<void>(
      foundation::delete_os_credential(std::string(kTelegramTokenTargetPrefix) + std::string(bot_username)));
}

void record_telegram_audit_event(std::string kind, std::string severity, std::string summary,
                                 std::optional<Json> details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = std::move(summary);
  event.surface = "telegram";
  event.details = std::move(details);
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

}  // namespace zorvik::channels
