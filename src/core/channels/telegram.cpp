#include "core/channels/telegram.h"

#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_state.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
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

// One Bot API method with a JSON body; the parsed answer, whatever its "ok".
Result<Json> call_bot_api(std::string_view token, std::string_view method, const Json& body) {
  const auto base = foundation::telegram_api_base_url();
  if (!base)
    return std::unexpected(
        telegram_error("not_configured", foundation::not_configured_message("The Telegram Bot API")));
  std::string url = *base;
  while (url.ends_with('/')) url.pop_back();
  url.append("/bot").append(token).append("/").append(method);
  auto answer = post_channel_api(url, {"Content-Type: application/json"}, body, "Telegram");
  secure_wipe(url);
  if (!answer) return std::unexpected(telegram_error(answer.error().code, answer.error().message));
  return std::move(*answer);
}

// A refusal in the Bot API's form: {"ok": false, "description", "error_code", "parameters"}.
Error bot_api_refusal(const Json& answer, std::string_view fallback_code) {
  Error error;
  const auto description = answer.find("description");
  error.message = description != answer.end() && description->is_string() ? description->get<std::string>()
                                                                          : std::string("auth failed");
  const auto code = answer.find("error_code");
  const std::int64_t status = code != answer.end() && code->is_number_integer() ? code->get<std::int64_t>() : 0;
  error.code = std::string(status == 401 || status == 404 ? kTelegramAuthCode
                           : status == 429                ? std::string_view("rate_limited")
                                                          : fallback_code);
  if (auto parameters = answer.find("parameters"); parameters != answer.end() && parameters->is_object())
    if (auto retry = parameters->find("retry_after"); retry != parameters->end() && retry->is_number_unsigned())
      error.details = Json{{kRetryAfterDetail, retry->get<std::uint64_t>()}};
  return error;
}

bool answer_ok(const Json& answer) {
  const auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

std::optional<std::uint64_t> telegram_retry_after(const Error& error) {
  if (!error.details || !error.details->is_object()) return std::nullopt;
  const auto wait = error.details->find(kRetryAfterDetail);
  if (wait == error.details->end() || !wait->is_number_unsigned()) return std::nullopt;
  return wait->get<std::uint64_t>();
}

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
  if (auto failure = reader.failure()) return std::unexpected(telegram_error("parse", "parse config: " + *failure));
  return config;
}

Result<TelegramConfig> load_telegram_config() {
  auto path = ZORVIK_TRY(channel_config_path("telegram"));
  auto text = ZORVIK_TRY(read_channel_config(path));
  if (!text) return TelegramConfig{};
  return parse_telegram_config(*text);
}

Result<void> save_telegram_config(TelegramConfig& config) {
  std::lock_guard lock(telegram_config_lock());
  config.updatedAt = unix_now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  auto path = ZORVIK_TRY(channel_config_path("telegram"));
  ZORVIK_TRY(write_channel_config(path, telegram_config_text(config)));
  return {};
}

bool check_telegram_token_shape(std::string_view token) {
  const auto colon = token.find(':');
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
    return std::unexpected(
        telegram_error(read.error().code == foundation::kCredentialReadFailed ? "not_found" : "io", text));
  }
  if (!*read) return std::unexpected(telegram_error("not_found", "token not found"));
  return std::string((*read)->view());
}

Result<void> save_telegram_bot_token(std::string_view bot_username, std::string_view token) {
  const std::string target = std::string(kTelegramTokenTargetPrefix) + std::string(bot_username);
  if (auto written = foundation::write_os_credential(target, "telegram-bot", token, false); !written)
    return std::unexpected(telegram_error("io", foundation::display_credential_store_error(written.error())));
  return {};
}

void forget_telegram_history(std::optional<std::int64_t> chat_id) {
  if (chat_id) channel_history_clear("telegram:" + std::to_string(*chat_id));
}

Result<TelegramBotIdentity> telegram_get_me(std::string_view token) {
  auto answer = ZORVIK_TRY(call_bot_api(token, "getMe", Json::object()));
  if (!answer_ok(answer)) {
    Error error = bot_api_refusal(answer, kTelegramAuthCode);
    error.code = kTelegramAuthCode;
    return std::unexpected(std::move(error));
  }
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object())
    return std::unexpected(telegram_error("parse", "getMe answered without a result"));
  const auto id = result->find("id");
  if (id == result->end() || !id->is_number_integer())
    return std::unexpected(telegram_error("parse", "getMe answered without a bot id"));
  TelegramBotIdentity identity{id->get<std::int64_t>(), std::nullopt};
  if (auto username = result->find("username"); username != result->end() && username->is_string())
    identity.username = username->get<std::string>();
  return identity;
}

Result<void> telegram_send_text(std::string_view token, std::int64_t chat_id, std::string_view text) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return std::unexpected(telegram_error(lease.error().code, lease.error().message));
  auto answer = ZORVIK_TRY(call_bot_api(token, "sendMessage", Json{{"chat_id", chat_id}, {"text", std::string(text)}}));
  if (!answer_ok(answer)) return std::unexpected(bot_api_refusal(answer, "upstream"));
  return {};
}

Result<void> telegram_send_to_owner(std::string_view text) {
  auto config = ZORVIK_TRY(load_telegram_config());
  if (!config.botUsername) return std::unexpected(telegram_error("not_connected", "Telegram is not connected"));
  if (!config.ownerChatId) return std::unexpected(telegram_error("not_paired", "Telegram is not paired"));
  if (!config.enabled) return std::unexpected(telegram_error("disabled", "Telegram is disabled"));
  auto token = ZORVIK_TRY(load_telegram_bot_token(*config.botUsername));
  auto sent = telegram_send_text(token, *config.ownerChatId, text);
  secure_wipe(token);
  return sent;
}

void start_telegram_poller() { diagnostic_line("telegram", "poller not available in this build; not started"); }

}  // namespace zorvik::channels
