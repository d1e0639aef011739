#include "core/channels/operations.h"

#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/channels/adapter_runtime.h"
#include "core/channels/adapters.h"
#include "core/channels/email_in.h"
#include "core/channels/slack.h"
#include "core/channels/slack_connect.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/state_file.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"
#include "core/toolkit/nothing_started.h"
#include "core/web/outbound_url.h"
#include "platform/owner_only_files.h"

namespace zorvik::channels {

namespace fs = std::filesystem;

namespace {

// Names the Teams configuration digest; never shown, the same for the preflight and its re-check.
constexpr std::string_view kTeamsConfigDigestLabel = "zorvik:teams-enable-config:v001";
static_assert(kTeamsConfigDigestLabel.size() == 31);

Error tool_error_invalid_text(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

// A declaration that is missing names no channel; every other failure passes unchanged.
Error unknown_if_missing(const Error& error, std::string_view id) {
  if (error.code == kAdapterNotFound) return unknown_channel_error(id);
  return error;
}

bool is_configured(const TeamsConfig& config) {
  return config.enabled || config.selfChatId.has_value() || config.ownerUserId.has_value();
}

Result<ChannelConnectOutcome> connect_adapter(std::string_view id, const std::optional<std::string>& secret) {
  auto spec = load_adapter_spec(id);
  if (!spec) return fail(unknown_if_missing(spec.error(), id));
  if (!secret)
    return fail(tool_error_with_message(
        "secret_required", spec->displayName + " needs the API token for its service. Ask the user for it."));
  if (auto written =
          foundation::write_os_credential(adapter_credential_target(id), kAdapterCredentialUser, *secret, false);
      !written)
    return fail(
        tool_error_with_message("keychain_failed", foundation::display_credential_store_error(written.error())));
  {
    auto lock = lock_adapter(id);
    auto state = load_adapter_state(id);
    if (!state) return fail(unknown_if_missing(state.error(), id));
    state->enabled = true;
    if (auto saved = save_adapter_state(id, *state); !saved) return fail(unknown_if_missing(saved.error(), id));
  }
  auto status = adapter_channel_status(id);
  if (!status) return fail(unknown_channel_error(id));
  ChannelConnectOutcome outcome{std::move(*status), std::nullopt, std::nullopt};
  if (!outcome.state.paired) outcome.note = "Credential stored. Call channels.pair next to bind an owner.";
  return outcome;
}

Result<PairingReply> pair_adapter(std::string_view id) {
  auto spec = load_adapter_spec(id);
  if (!spec) return fail(unknown_if_missing(spec.error(), id));
  if (!spec->receive)
    return fail(tool_error_with_message("pairing_not_applicable",
                                        spec->displayName + " is send-only, so it cannot receive a pairing code."));
  PairingReply reply;
  {
    auto lock = lock_adapter(id);
    auto state = ZORVIK_TRY(load_adapter_state(id));
    // A code could never bind while an owner is bound: replacing the owner is the owner's step.
    if (state.ownerSender)
      return fail(tool_error_with_message(
          kOwnerChangeRequiresStepUp,
          spec->displayName + " is already paired. Replacing the owner binding requires exact-action approval."));
    const SecretString key = ZORVIK_TRY(pairing_seal_key());
    reply.pairingCode = mint_pairing_code();
    state.pairingCode = seal_pairing_code(reply.pairingCode, key);
    state.pairingCodeIssuedAt = current_time_ms();
    state.pairingAttempts.clear();
    state.pairingFailedTotal = 0;
    ZORVIK_TRY(save_adapter_state(id, state));
  }
  reply.channelId = std::string(id);
  reply.instruction = "Ask the user to send this code to the agent on " + spec->displayName +
                      ". The first sender with the right code becomes the owner.";
  return reply;
}

Result<void> send_slack(std::string_view text) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto config = ZORVIK_TRY(load_slack_config());
  if (!config.ownerChannelId)
    return fail(tool_error_invalid_text(
        "Slack is not paired. Call channels.pair for slack, give the code to the user to send to the app in a Slack "
        "direct message, then call channels.list to confirm pairing."));
  if (!config.enabled)
    return fail(tool_error_invalid_text(
        "Slack is disabled. Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect for "
        "slack, then call channels.list to confirm it is enabled."));
  if (!config.teamId)
    return fail(tool_error_invalid_text(
        "Slack bot is not connected. Ask the user for the Bot User OAuth Token from their Slack app, call "
        "channels.connect for slack, then call channels.list to verify."));
  auto token = ZORVIK_TRY(load_slack_bot_token(*config.teamId));
  if (auto held = foundation::check_outbound_lease(lease); !held) {
    secure_wipe(token);
    return fail(held.error());
  }
  std::string sent = strip_control_markup(text);
  if (sent.empty() && !text.empty()) sent = std::string(kMarkupOnlyText);
  auto posted = slack_send_text(token, *config.ownerChannelId, sent);
  secure_wipe(token);
  ZORVIK_TRY(posted);
  return foundation::check_outbound_lease(lease);
}

Result<void> send_teams(std::string_view text) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto loaded = load_teams_config();
  const TeamsConfig config = loaded ? std::move(*loaded) : TeamsConfig{};
  if (!config.enabled)
    return fail(tool_error_invalid_text(
        "Teams is disabled. Call channels.connect for teams, then call channels.list to confirm it is enabled."));
  if (!config.selfChatId)
    return fail(tool_error_invalid_text(
        "Teams has no self-chat yet; ask the user to message themselves in Teams, then call channels.connect for "
        "teams again"));
  return teams_send_message(*config.selfChatId, text, lease);
}

}  // namespace

OrderedJson connect_outcome_json(const ChannelConnectOutcome& outcome) {
  OrderedJson out = OrderedJson::object();
  out["state"] = channel_status_json(outcome.state);
  out["oneTimeSecret"] = json_or_null(outcome.oneTimeSecret);
  out["note"] = json_or_null(outcome.note);
  return out;
}

Result<ChannelConnectOutcome> connect_channel(std::string_view channel_id, const std::optional<std::string>& secret,
                                              ChannelControl* control) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  const BuiltinChannel* channel = find_builtin_channel(channel_id);
  if (!channel) return connect_adapter(channel_id, secret);
  const std::string name(channel->displayName);
  const std::string id(channel->id);
  if (channel->authModel == AuthModel::delegated_oauth && secret)
    return fail(tool_error_with_message(
        "secret_not_accepted",
        name +
            " rides the Microsoft account already connected in Settings and has no separate credential. Complete "
            "OAuth there if needed, then call channels.connect for " +
            id + " without a secret."));
  if (channel->authModel == AuthModel::bot_token && !secret) {
    std::string prompt;
    for (const auto& field : channel->fields)
      if (field.secret && prompt.empty()) prompt = std::string(field.prompt);
    return fail(tool_error_with_message("secret_required", name + " needs a bot token. " + prompt));
  }
  if (id == "teams")
    return fail(tool_error_new("step_up_required",
                               "Enabling Teams expands delegated Chat.ReadWrite access; use channels.enableTeams so "
                               "exact-action owner approval is enforced."));
  const ChannelStatus status = channel_setup_guidance(*channel);
  const bool set_up = id == "email-in" ? status.enabled && status.paired : status.connected;
  if (set_up) {
    if (secret)
      return fail(tool_error_with_message(
          "credential_replacement_requires_step_up",
          name + " is already connected. Replacing its credential is an account change and requires exact-action "
                 "approval."));
    return ChannelConnectOutcome{status, std::nullopt, "Already connected; no credential or owner binding changed."};
  }
  if (id == "telegram") {
    ZORVIK_TRY(connect_telegram(*secret, control));
    return ChannelConnectOutcome{channel_setup_guidance(*channel), std::nullopt, std::nullopt};
  }
  if (id == "slack") {
    ZORVIK_TRY(connect_slack(*secret, control));
    return ChannelConnectOutcome{channel_setup_guidance(*channel), std::nullopt, std::nullopt};
  }
  auto token = ZORVIK_TRY(configure_email_in(control, EmailInConfigurer::assistant));
  return ChannelConnectOutcome{channel_setup_guidance(*channel), std::move(token),
                               "Give the user this subject token \xE2\x80\x94 it cannot be shown again. They reach "
                               "the agent by emailing themselves with it in the subject line."};
}

OrderedJson teams_preflight_json(const TeamsEnablePreflight& preflight) {
  OrderedJson out = OrderedJson::object();
  out["microsoftConnected"] = preflight.microsoftConnected;
  out["scopeAlreadyGranted"] = preflight.scopeAlreadyGranted;
  out["requestedScope"] = preflight.requestedScope;
  out["enabled"] = preflight.enabled;
  out["paired"] = preflight.paired;
  out["configSha256"] = preflight.configSha256;
  return out;
}

std::string teams_config_sha256(const TeamsConfig& config) {
  std::string bytes(kTeamsConfigDigestLabel);
  bytes.push_back('\0');
  bytes.push_back(config.enabled ? '\1' : '\0');
  for (const auto* part : {&config.selfChatId, &config.ownerUserId, &config.bindingGeneration}) {
    if (*part) bytes += **part;
    bytes.push_back('\0');
  }
  return hex_lower(sha256(bytes));
}

Result<TeamsEnablePreflight> teams_enable_preflight() {
  auto loaded = load_teams_config();
  const TeamsConfig config = loaded ? std::move(*loaded) : TeamsConfig{};
  if (is_configured(config))
    return fail(tool_error_new(kOwnerChangeRequiresStepUp,
                               "Teams is already configured; account, scope, or owner replacement is a settings "
                               "action, not an agent action."));
  const Error not_connected = tool_error_new(
      kMicrosoftNotConnected,
      "Teams rides on the Microsoft account connection. Ask the user to connect Microsoft in Settings \xE2\x86\x92 "
      "Microsoft account first; nothing to approve yet.");
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(not_connected);
  auto tokens = microsoft::microsoft_access_token(*lease);
  if (!tokens) return fail(not_connected);
  TeamsEnablePreflight preflight;
  preflight.scopeAlreadyGranted = microsoft::token_grants_teams_scope(*tokens);
  preflight.configSha256 = teams_config_sha256(config);
  preflight.enabled = config.enabled;
  preflight.paired = config.selfChatId.has_value();
  return preflight;
}

// A configuration that changed after review enables nothing.
Result<ChannelConnectOutcome> enable_teams_from_preflight(const TeamsEnablePreflight& approved,
                                                          ChannelControl* control) {
  auto current = ZORVIK_TRY(toolkit::before_anything_started(teams_enable_preflight()));
  if (current.configSha256 != approved.configSha256 || current.requestedScope != approved.requestedScope)
    return fail(toolkit::nothing_started(tool_error_new(
        "teams_configuration_drifted", "The Teams configuration changed after review; ask again for approval.")));
  return enable_teams_channel(control);
}

Result<ChannelConnectOutcome> enable_teams_channel(ChannelControl* control) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  ZORVIK_TRY(connect_teams_channel(control));
  const BuiltinChannel* teams = find_builtin_channel("teams");
  return ChannelConnectOutcome{channel_setup_guidance(*teams), std::nullopt, std::nullopt};
}

OrderedJson pairing_reply_json(const PairingReply& reply) {
  OrderedJson out = OrderedJson::object();
  out["channelId"] = reply.channelId;
  out["pairingCode"] = reply.pairingCode;
  out["expiresInSecs"] = reply.expiresInSecs;
  out["instruction"] = reply.instruction;
  return out;
}

Result<std::string> telegram_pairing_mint() {
  const Error no_bot = tool_error_invalid_text(
      "Telegram needs a connected bot before pairing. Ask the user for the BotFather token, call channels.connect "
      "for telegram, then call channels.list before retrying channels.pair.");
  // An unreadable file counts as empty: it has no bot, so it is refused before anything is saved.
  auto loaded = load_telegram_config();
  if (!loaded || !loaded->botUsername) return fail(no_bot);
  const SecretString key = ZORVIK_TRY(pairing_seal_key());
  std::string code = mint_pairing_code();
  ZORVIK_TRY(update_telegram_config(
      [&](TelegramConfig& config) -> Result<void> {
        if (!config.botUsername) return fail(no_bot);
        config.pairingCode = seal_pairing_code(code, key);
        config.pairingCodeIssuedAt = unix_now_secs();
        config.pairingFailedAttempts = 0;
        config.pairingAttempts.clear();
        forget_telegram_history(config.ownerChatId);
        config.ownerChatId.reset();
        config.ownerUserId.reset();
        config.bindingGeneration.reset();
        return {};
      },
      UnreadableConfig::start_empty));
  return code;
}

Result<std::string> slack_pairing_mint() {
  const Error no_workspace = tool_error_invalid_text(
      "Slack needs a connected bot before pairing. Ask the user for the Bot User OAuth Token from their Slack app, "
      "call channels.connect for slack, then call channels.list before retrying channels.pair.");
  // An unreadable file counts as empty: it has no workspace, so it is refused before anything is saved.
  auto loaded = load_slack_config();
  if (!loaded || !loaded->teamId) return fail(no_workspace);
  const SecretString key = ZORVIK_TRY(pairing_seal_key());
  std::string code = mint_pairing_code();
  ZORVIK_TRY(update_slack_config(
      [&](SlackConfig& config) -> Result<void> {
        if (!config.teamId) return fail(no_workspace);
        config.pairingCode = seal_pairing_code(code, key);
        config.pairingCodeIssuedAt = unix_now_secs();
        config.pairingFailedAttempts = 0;
        config.pairingAttempts.clear();
        forget_slack_history(config);
        config.ownerUserId.reset();
        config.ownerChannelId.reset();
        config.lastTs.reset();
        return {};
      },
      UnreadableConfig::start_empty));
  return code;
}

Result<PairingReply> pair_channel(std::string_view channel_id) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  const BuiltinChannel* channel = find_builtin_channel(channel_id);
  if (!channel) return pair_adapter(channel_id);
  const std::string name(channel->displayName);
  if (!channel->requiresPairing)
    return fail(tool_error_with_message(
        "pairing_not_applicable",
        name + " binds its owner through the connected Microsoft account, so there is no code to send."));
  if (channel_setup_guidance(*channel).paired)
    return fail(tool_error_with_message(
        kOwnerChangeRequiresStepUp,
        name + " is already paired. Replacing the owner binding requires exact-action approval."));
  PairingReply reply;
  reply.channelId = std::string(channel->id);
  if (channel->id == "telegram") {
    reply.pairingCode = ZORVIK_TRY(telegram_pairing_mint());
    auto config = load_telegram_config();
    const std::string bot = config && config->botUsername ? "@" + *config->botUsername : std::string("the bot");
    reply.instruction = "Ask the user to send this code to " + bot +
                        " in a Telegram direct message, then call channels.list to confirm pairing.";
  } else {
    reply.pairingCode = ZORVIK_TRY(slack_pairing_mint());
    reply.instruction =
        "Ask the user to send this code to the app in a Slack direct message, then call channels.list to confirm "
        "pairing.";
  }
  return reply;
}

Result<ChannelSendReply> send_to_channel(std::string_view channel_id, std::string_view text) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  const ChannelSendReply reply{std::string(channel_id), unicode::count_scalars(text)};
  const BuiltinChannel* channel = find_builtin_channel(channel_id);
  if (!channel) {
    if (auto sent = adapter_send_text(channel_id, text); !sent)
      return fail(unknown_if_missing(sent.error(), channel_id));
    return reply;
  }
  const ChannelStatus status = channel_setup_guidance(*channel);
  if (!status.paired)
    return fail(tool_error_with_message(
        kNotPairedCode,
        std::string(channel->displayName) + " has no owner bound yet. " + status.nextStep.value_or("")));
  if (channel->id == "telegram") {
    ZORVIK_TRY(telegram_send_to_owner(text));
  } else if (channel->id == "slack") {
    ZORVIK_TRY(send_slack(text));
  } else if (channel->id == "teams") {
    ZORVIK_TRY(send_teams(text));
  } else {
    return fail(tool_error_with_message("send_not_supported",
                                        std::string(channel->id) + " is inbound only; use mail.send to send email"));
  }
  return reply;
}

Result<OrderedJson> channels_adapter_save(const Json& value, const std::string* owner_words) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto spec = adapter_spec_from_json(value);
  if (!spec)
    return fail(tool_error_with_message(kAdapterInvalidSpec, "adapter spec did not parse: " + spec.error().message));
  if (load_adapter_spec(spec->id))
    return fail(tool_error_new("credential_replacement_requires_step_up",
                               "Replacing an authored adapter endpoint, credential, or owner binding requires "
                               "exact-action approval."));
  ZORVIK_TRY(validate_adapter_spec(*spec));
  const std::string_view url = spec->send.url;
  auto endpoint = web::validate_outbound_url(url.substr(0, url.find_first_of("/?#", 8)));
  if (!endpoint) return fail(tool_error_with_message(kAdapterInvalidSpec, endpoint.error().message));
  if (!owner_words || unicode::ascii_lower(*owner_words).find(endpoint->host) == std::string::npos)
    return fail(tool_error_with_message(
        kEndpointNotDeclared, "the adapter's endpoint " + endpoint->host +
                                  " is not in the owner's own words; ask the owner for the service's address first"));
  const fs::path dir = ZORVIK_TRY(adapters_dir());
  if (auto made = platform::create_private_directories(dir); !made)
    return fail(tool_error_io_text("create adapters dir: " + platform::io_error_text(made.error())));
  {
    auto registry = lock_adapter_registry();
    const fs::path path = ZORVIK_TRY(adapter_spec_path(spec->id));
    std::error_code error;
    const bool exists = fs::symlink_status(path, error).type() != fs::file_type::not_found;
    if (!exists) {
      auto ids = ZORVIK_TRY(list_adapter_ids());
      if (ids.size() >= kMaxAdapters)
        return fail(tool_error_with_message(
            "too_many_adapters", "at most " + std::to_string(kMaxAdapters) + " authored adapters; remove one first"));
    }
    ZORVIK_TRY(write_adapter_spec(*spec));
  }
  auto status = adapter_channel_status(spec->id);
  if (!status) return fail(tool_error_io_text("adapter saved but could not be read back"));
  OrderedJson out = OrderedJson::object();
  out["saved"] = true;
  out["channelId"] = spec->id;
  out["state"] = channel_status_json(*status);
  return out;
}

Result<OrderedJson> channels_adapter_remove(std::string_view channel_id) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  const fs::path spec_path = ZORVIK_TRY(adapter_spec_path(channel_id));
  const fs::path state_path = ZORVIK_TRY(adapter_state_path(channel_id));
  bool removed = false;
  {
    auto registry = lock_adapter_registry();
    auto lock = lock_adapter(channel_id);
    auto gone = foundation::remove_durably(spec_path);
    removed = gone && *gone;
    static_cast<void>(foundation::remove_durably(state_path));
    static_cast<void>(foundation::delete_os_credential(adapter_credential_target(channel_id)));
  }
  OrderedJson out = OrderedJson::object();
  out["removed"] = removed;
  out["channelId"] = std::string(channel_id);
  return out;
}

}  // namespace zorvik::channels
