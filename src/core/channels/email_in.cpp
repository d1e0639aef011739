/*
 * Keeps the channel's single configuration record on disk and builds set-up, status and switch-off
 * on top of it. Changes go through one read-change-write step under a process-wide mutex; plain
 * reads take no lock and enter that step only when a record lacks its binding generation. Set-up
 * checks the Microsoft connection first, saves a fresh token and only then starts the poller. The
 * command bodies at the end run this work in blocking sections and turn each result into a command
 * outcome.
 */
#include "core/channels/email_in.h"

#include <array>
#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_spec.h"
#include "core/channels/channel_state.h"
#include "core/channels/history.h"
#include "core/microsoft/tokens.h"
#include "platform/runtime.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

namespace {

// The mutex is not recursive. A change passed to update_email_in_config runs while it is held, so
// it must not call the save, the update or the load, whose repair also takes the lock.
std::mutex& email_in_config_lock() {
  static std::mutex lock;
  return lock;
}

// A switched-off record never qualifies, so the generation that email_in_disable removes is not
// filled in again.
bool email_in_needs_repair(const EmailInConfig& config) {
  return config.enabled && config.secretToken && config.ownerAddress && !config.bindingGeneration;
}

// The save itself; the caller holds the lock.
Result<void> email_in_save_locked(EmailInConfig& config) {
  // The times are stamped before the path and the write are tried, so the caller's record carries
  // them even when the save fails. A first save at 1000 sets both to 1000; one at 1060 moves
  // updatedAt alone, because createdAt is no longer 0.
  config.updatedAt = unix_now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  auto path = ZORVIK_TRY(email_in_config_path());
  return write_channel_config(path, email_in_config_text(config));
}

// The file as it is, without the repair.
Result<EmailInConfig> email_in_read_file() {
  auto path = ZORVIK_TRY(email_in_config_path());
  auto text = ZORVIK_TRY(read_channel_config(path));
  // No file is a normal state and gives a switched-off record; a file that cannot be read or
  // parsed is an error, so callers can tell the two apart.
  if (!text) return EmailInConfig{};
  return parse_email_in_config(*text);
}

// Turns a load failure into the empty record, for the status, which has no way to report an error.
EmailInConfig email_in_config_or_empty() {
  auto loaded = load_email_in_config();
  return loaded ? std::move(*loaded) : EmailInConfig{};
}

// Two layers are tested: the store must be readable and must also hold a token.
bool email_in_microsoft_connected() {
  auto stored = microsoft::microsoft_token_store();
  return stored && stored->has_value();
}

// File, credential and network work: off the shared workers.
template <typename T>
Result<T> email_in_blocking(const char* name, std::function<Result<T>()> work) {
  auto out = platform::run_blocking_section<Result<T>>(name, std::move(work));
  // This error covers only a section that gave no result at all. A failure of the work itself is
  // inside the result and is passed on unchanged.
  if (!out) return fail(tool_error_new("internal", "the command's work ended without an answer"));
  return std::move(*out);
}

}  // namespace

std::string email_in_config_text(const EmailInConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["secretToken"] = json_or_null(config.secretToken);
  out["ownerAddress"] = json_or_null(config.ownerAddress);
  out["bindingGeneration"] = json_or_null(config.bindingGeneration);
  out["createdAt"] = config.createdAt;
  out["updatedAt"] = config.updatedAt;
  return json_text(out, JsonStyle::pretty);
}

Result<EmailInConfig> parse_email_in_config(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return fail(tool_error_io_text("parse config: " + parsed.error().message));
  RecordReader reader(*parsed);
  EmailInConfig config;
  reader.required_flag("enabled", config.enabled);
  reader.text("secretToken", config.secretToken);
  reader.text("ownerAddress", config.ownerAddress);
  reader.text("bindingGeneration", config.bindingGeneration);
  reader.required_unsigned("createdAt", config.createdAt);
  reader.required_unsigned("updatedAt", config.updatedAt);
  // The reader is asked for a failure once, after all members, so a partly filled record is never
  // returned.
  if (auto failure = reader.failure()) return fail(tool_error_io_text("parse config: " + *failure));
  return config;
}

Result<fs::path> email_in_config_path() { return channel_config_path(kEmailInFolder); }

Result<EmailInConfig> load_email_in_config() {
  auto config = ZORVIK_TRY(email_in_read_file());
  if (!email_in_needs_repair(config)) return config;
  // The repair is a change like any other: made against the file as it is under the lock.
  return update_email_in_config([](EmailInConfig&) -> Result<void> { return {}; });
}

// Writes the caller's whole record without reading the file again. To alter single fields, use
// update_email_in_config, which starts from what is stored.
Result<void> save_email_in_config(EmailInConfig& config) {
  std::lock_guard lock(email_in_config_lock());
  return email_in_save_locked(config);
}

Result<EmailInConfig> update_email_in_config(const EmailInConfigChange& change) {
  std::lock_guard lock(email_in_config_lock());
  auto loaded = email_in_read_file();
  EmailInConfig config = loaded ? std::move(*loaded) : EmailInConfig{};
  // The repair comes before the change, so the change has the last word: email_in_disable can
  // still clear a generation that was added here.
  if (email_in_needs_repair(config)) config.bindingGeneration = random_hex(16);
  ZORVIK_TRY(change(config));
  ZORVIK_TRY(email_in_save_locked(config));
  return config;
}

std::string email_in_owner_principal(std::string_view owner_address) {
  return std::string(kEmailInPrincipalPrefix) + unicode::ascii_lower(unicode::trim_white_space(owner_address));
}

Result<std::optional<EmailInOwnerBinding>> email_in_owner_binding() {
  auto config = ZORVIK_TRY(load_email_in_config());
  if (!config.enabled || !config.secretToken || !config.ownerAddress || !config.bindingGeneration)
    return std::optional<EmailInOwnerBinding>();
  return std::optional<EmailInOwnerBinding>(
      EmailInOwnerBinding{email_in_owner_principal(*config.ownerAddress), *config.bindingGeneration});
}

EmailInStatus compute_email_in_status() {
  const EmailInConfig config = email_in_config_or_empty();
  EmailInStatus status;
  status.enabled = config.enabled;
  status.ownerAddress = config.ownerAddress;
  status.hasToken = config.secretToken.has_value();
  status.microsoftConnected = email_in_microsoft_connected();
  return status;
}

OrderedJson email_in_status_json(const EmailInStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = status.enabled;
  out["ownerAddress"] = json_or_null(status.ownerAddress);
  out["hasToken"] = status.hasToken;
  out["microsoftConnected"] = status.microsoftConnected;
  return out;
}

std::string email_in_token_from_bytes(std::span<const std::uint8_t, kEmailInTokenLength> bytes) {
  std::string token;
  // Bytes wrap around the 31 characters: 0 and 31 both give 'a', 30 gives '9', and 100 gives 'h'
  // (100 - 93 = 7).
  for (const std::uint8_t b : bytes) token.push_back(kEmailInTokenAlphabet[b % kEmailInTokenAlphabet.size()]);
  return token;
}

Result<std::string> configure_email_in(ChannelControl* control, EmailInConfigurer who) {
  if (!email_in_microsoft_connected())
    return fail(tool_error_new(
        "invalid",
        "Ask the user to complete Microsoft OAuth in Settings \xE2\x86\x92 Microsoft account. Email-in polls their own "
        "mailbox through that connection; once it is connected, call channels.connect for email-in again."));
  auto metadata = microsoft::load_account_metadata();
  std::optional<std::string> account_email;
  if (metadata && *metadata) account_email = (*metadata)->account_email;
  // Unreadable metadata, no metadata and a blank address all end here, before a token is minted or
  // the file is touched.
  if (!account_email || unicode::trim_white_space(*account_email).empty())
    return fail(tool_error_new("upstream",
                               "Microsoft connection has no account email. Ask the user to reconnect it in Settings "
                               "\xE2\x86\x92 Microsoft account, then call channels.connect for email-in again."));

  std::array<std::uint8_t, kEmailInTokenLength> bytes{};
  random_bytes(bytes);
  std::string token = email_in_token_from_bytes(bytes);
  // The token can be computed from these bytes, so they are wiped as soon as it exists.
  secure_wipe(std::span<std::uint8_t>(bytes));
  const Error configured = tool_error_new(
      "invalid",
      "Email-in is already configured. Token rotation or owner replacement requires the existing exact-action "
      "settings boundary.");
  // The check and the save under one lock: two set-ups at once mint one token, not two.
  auto saved = update_email_in_config([&](EmailInConfig& config) -> Result<void> {
    // The assistant sets up only a channel never configured; the owner's own settings command
    // (the boundary the refusal names) may also take back a channel that is switched off.
    const bool refused = who == EmailInConfigurer::assistant
                             ? config.enabled || config.secretToken || config.ownerAddress
                             : config.enabled;
    // Failing inside the change stops the update before its save. After email_in_disable the
    // owner's address is still stored, so the assistant is refused while the owner's settings
    // command may go on.
    if (refused) return fail(configured);
    config.enabled = true;
    config.secretToken = token;
    config.ownerAddress = *account_email;
    // A new generation sets this binding apart from an earlier one, even for the same address.
    config.bindingGeneration = random_hex(16);
    return {};
  });
  if (!saved) {
    secure_wipe(token);
    return fail(saved.error());
  }
  // Started only after the save, so the poller finds the enabled record when it loads the
  // configuration.
  start_channel(control, "email-in", "no poller runs in this process; the channel is read once the application starts");
  return token;
}

Result<void> email_in_disable() {
  // The prefix covers both kinds of conversation key, by thread and by message id. The clearing
  // comes before the save, so the histories are dropped even if the save then fails.
  channel_history_clear_sessions(kEmailInPrincipalPrefix);
  auto saved = update_email_in_config([](EmailInConfig& config) -> Result<void> {
    config.enabled = false;
    config.secretToken.reset();
    config.bindingGeneration.reset();
    return {};
  });
  if (!saved) return fail(saved.error());
  return {};
}

foundation::CommandOutcome email_in_enable_body(const foundation::CommandRequest& call) {
  ChannelControl* control = channel_control(call.services);
  auto token = email_in_blocking<std::string>(
      "email-in-enable", [control] { return configure_email_in(control, EmailInConfigurer::owner_settings); });
  if (!token) return std::unexpected(foundation::command_error_rejection(token.error()));
  OrderedJson out = std::move(*token);
  return out;
}

foundation::CommandOutcome email_in_status_body(const foundation::CommandRequest&) {
  auto status = email_in_blocking<EmailInStatus>("email-in-status",
                                                 []() -> Result<EmailInStatus> { return compute_email_in_status(); });
  // If the work gives no answer, the page gets the default status: off, no token, not connected.
  return email_in_status_json(status ? *status : EmailInStatus{});
}

foundation::CommandOutcome email_in_disable_body(const foundation::CommandRequest&) {
  auto done = email_in_blocking<bool>("email-in-disable", []() -> Result<bool> {
    ZORVIK_TRY(email_in_disable());
    return true;
  });
  if (!done) return std::unexpected(foundation::command_error_rejection(done.error()));
  return OrderedJson(true);
}

}  // namespace zorvik::channels
