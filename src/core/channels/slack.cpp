/*
 * Keeps the Slack channel's configuration as JSON text on disk and its bot token in the credential
 * store, keyed by workspace id. Changes go through one cycle: load, let the caller alter a copy,
 * stamp the times, write the whole file. A process-wide mutex covers that cycle and plain saves,
 * while loading takes no lock.
 */
#include "core/channels/slack.h"

#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/channels/channel_state.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::channels {

// Unset values are written as null so the keys stay present, except the two disabled fields, which
// appear only when set. A field added here needs its counterpart in `parse_slack_config`, or the
// next load and save drops it.
std::string slack_config_text(const SlackConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["teamId"] = json_or_null(config.teamId);
  out["teamName"] = json_or_null(config.teamName);
  out["botUserId"] = json_or_null(config.botUserId);
  out["ownerUserId"] = json_or_null(config.ownerUserId);
  out["ownerChannelId"] = json_or_null(config.ownerChannelId);
  out["bindingGeneration"] = json_or_null(config.bindingGeneration);
  out["lastTs"] = json_or_null(config.lastTs);
  out["pairingCode"] = json_or_null(config.pairingCode);
  out["pairingCodeIssuedAt"] = json_or_null(config.pairingCodeIssuedAt);
  out["pairingAttempts"] = pairing_attempts_json(config.pairingAttempts);
  out["pairingFailedAttempts"] = config.pairingFailedAttempts;
  out["enabled"] = config.enabled;
  if (config.disabledReason) out["disabledReason"] = *config.disabledReason;
  if (config.disabledAt) out["disabledAt"] = *config.disabledAt;
  out["createdAt"] = config.createdAt;
  out["updatedAt"] = config.updatedAt;
  return json_text(out, JsonStyle::pretty);
}

Result<SlackConfig> parse_slack_config(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return fail(tool_error_with_message("parse", "parse config: " + parsed.error().message));
  // The reader gathers problems while the fields are read, so `config` must not be used until
  // `failure()` has been asked below.
  RecordReader reader(*parsed);
  SlackConfig config;
  reader.text("teamId", config.teamId);
  reader.text("teamName", config.teamName);
  reader.text("botUserId", config.botUserId);
  reader.text("ownerUserId", config.ownerUserId);
  reader.text("ownerChannelId", config.ownerChannelId);
  reader.text("bindingGeneration", config.bindingGeneration);
  reader.text("lastTs", config.lastTs);
  reader.text("pairingCode", config.pairingCode);
  reader.unsigned_number("pairingCodeIssuedAt", config.pairingCodeIssuedAt);
  reader.attempts("pairingAttempts", config.pairingAttempts);
  reader.counter("pairingFailedAttempts", config.pairingFailedAttempts);
  reader.required_flag("enabled", config.enabled);
  reader.text("disabledReason", config.disabledReason);
  reader.unsigned_number("disabledAt", config.disabledAt);
  reader.required_unsigned("createdAt", config.createdAt);
  reader.required_unsigned("updatedAt", config.updatedAt);
  if (auto failure = reader.failure()) return fail(tool_error_with_message("parse", "parse config: " + *failure));
  return config;
}

Result<SlackConfig> load_slack_config() {
  auto path = ZORVIK_TRY(channel_config_path("slack"));
  auto text = ZORVIK_TRY(read_channel_config(path));
  // A missing file is not an error: the result has `createdAt` 0, which the first save takes as
  // the sign to stamp it.
  if (!text) return SlackConfig{};
  return parse_slack_config(*text);
}

namespace {

std::mutex& slack_config_lock() {
  static std::mutex lock;
  return lock;
}

// The caller must already hold the configuration's lock. Stamping comes before the text is built
// so the file carries the new times: a first save at 1000 sets both to 1000, and one at 1060 moves
// only `updatedAt`.
Result<void> save_slack_config_locked(SlackConfig& config) {
  config.updatedAt = unix_now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  auto path = ZORVIK_TRY(channel_config_path("slack"));
  ZORVIK_TRY(write_channel_config(path, slack_config_text(config)));
  return {};
}

}  // namespace

// Writes every field as given, including those another writer has changed since the caller loaded
// its copy; `update_slack_config` avoids that by loading under the lock. The argument comes back
// with its new times.
Result<void> save_slack_config(SlackConfig& config) {
  std::lock_guard lock(slack_config_lock());
  return save_slack_config_locked(config);
}

Result<SlackConfig> update_slack_config(const SlackConfigChange& change, UnreadableConfig unreadable) {
  // Held until the file is written. The mutex is not recursive, so `change` must not call
  // `save_slack_config` or `update_slack_config`.
  std::lock_guard lock(slack_config_lock());
  auto loaded = load_slack_config();
  if (!loaded && unreadable == UnreadableConfig::fail) return std::unexpected(std::move(loaded.error()));
  // An empty start also has `createdAt` 0, so the replaced file gets a new creation time.
  SlackConfig config = loaded ? std::move(*loaded) : SlackConfig{};
  // `change` works on a local copy, so returning its error here leaves the file as it was, even if
  // some fields were already altered.
  ZORVIK_TRY(change(config));
  ZORVIK_TRY(save_slack_config_locked(config));
  return config;
}

Result<std::string> load_slack_bot_token(std::string_view team_id) {
  const std::string target = std::string(kSlackTokenTargetPrefix) + std::string(team_id);
  auto read = foundation::read_os_credential_text(target);
  if (!read) {
    const std::string text = foundation::display_credential_store_error(read.error());
    // A failed read is reported as `not_found` with the store's own text, like an absent
    // credential; other store errors become `io`.
    return fail(
        tool_error_with_message(read.error().code == foundation::kCredentialReadFailed ? "not_found" : "io", text));
  }
  if (!*read) return fail(tool_error_new("not_found", "token not found"));
  // Copied out because the view points into `read`, which is gone once the function returns.
  return std::string((*read)->view());
}

Result<void> save_slack_bot_token(std::string_view team_id, std::string_view token) {
  // The id is part of the target, so each workspace has its own entry: "T1" is stored under
  // "ai.zorvik.studio.slack.bot.T1". Loading and deleting build the same name and must change with
  // it.
  const std::string target = std::string(kSlackTokenTargetPrefix) + std::string(team_id);
  if (auto written = foundation::write_os_credential(target, kSlackTokenUser, token, false); !written)
    return fail(tool_error_with_message("io", foundation::display_credential_store_error(written.error())));
  return {};
}

void delete_slack_bot_token(std::string_view team_id) {
  static_cast<void>(foundation::delete_os_credential(std::string(kSlackTokenTargetPrefix) + std::string(team_id)));
}

// Call it while `ownerChannelId` is still set: once an unbinding has cleared that field, the
// history's key can no longer be formed and nothing is deleted.
void forget_slack_history(const SlackConfig& config) {
  if (config.ownerChannelId) channel_history_clear("slack:" + *config.ownerChannelId);
}

}  // namespace zorvik::channels
