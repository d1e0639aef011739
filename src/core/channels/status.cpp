/*
 * Builds what the assistant is told about its channels: the fixed catalog of the built-in ones,
 * and a live row for each built-in channel and loadable adapter. A row is worked out afresh on
 * each call from stored configuration and credentials, and its nextStep comes from the first
 * condition that holds, starting with a missing connection. channel_list_json gets the built-in
 * rows through channel_setup_guidance and the others through adapter_channel_status. Failed reads
 * turn into empty values or a left-out adapter, not into errors.
 */
#include "core/channels/status.h"

#include "base/unicode.h"
#include "core/channels/adapters.h"
#include "core/channels/channel_state.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/paths.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"

namespace zorvik::channels {

namespace {

// The dash is spelled as its three UTF-8 bytes. A hex escape in C++ takes in every hex digit that
// follows, so the character after the last byte must not be one; here it is a space.
constexpr ChannelField kTelegramFields[] = {
    {"botToken",
     "The bot token BotFather gave you \xE2\x80\x94 it looks like 123456789:AA... Send it here and I'll put it "
     "straight into your system keychain.",
     true}};
constexpr ChannelField kSlackFields[] = {
    {"botToken",
     "The Bot User OAuth Token from your Slack app's OAuth & Permissions page \xE2\x80\x94 it starts with xoxb-.",
     true}};

// The steps are in working order: connecting needs the token from the first step, and the pairing
// code has to be minted before the user can send it.
constexpr ChannelStep kTelegramSteps[] = {
    {"user-third-party", "Open Telegram, message @BotFather, send /newbot, and follow the prompts."},
    {"agent", "Take the bot token from the user and install it with channels.connect."},
    {"agent", "Generate a pairing code with channels.pair and give it to the user."},
    {"user-third-party", "Send that code to the new bot in a Telegram direct message."},
    {"agent", "Confirm with channels.list that the channel reports paired."},
};
constexpr ChannelStep kSlackSteps[] = {
    {"user-third-party",
     "Create a Slack app at https://api.slack.com/apps, add the bot scopes chat:write, im:history, im:read and "
     "im:write, then install it to the workspace."},
    {"agent", "Take the xoxb- token from the user and install it with channels.connect."},
    {"agent", "Generate a pairing code with channels.pair and give it to the user."},
    {"user-third-party", "Send that code to the app in a Slack direct message."},
    {"agent", "Confirm with channels.list that the channel reports paired."},
};
// No pairing code appears here, because connecting looks for the user's chat with themselves; that
// chat must exist first, hence the message before the agent's step.
constexpr ChannelStep kTeamsSteps[] = {
    {"user-desktop",
     "Connect a Microsoft account in Settings \xE2\x80\x94 Teams rides that connection and has no separate "
     "credential."},
    {"user-third-party", "In Teams, send yourself a message so the self-chat exists."},
    {"agent", "Enable the channel with channels.connect; it discovers the self-chat and starts the poller."},
};
constexpr ChannelStep kEmailInSteps[] = {
    {"user-desktop", "Connect a Microsoft account in Settings \xE2\x80\x94 email-in rides that connection."},
    {"agent", "Enable the channel with channels.connect to mint a subject token."},
    {"user-third-party", "Email yourself with the token in the subject line to reach the agent."},
};

// The spans point at the static arrays above and the texts are literals, so callers can keep
// pointers to rows. Empty braces mark a channel with no credential for the user to type in. A new
// row needs the array size raised and a branch in channel_setup_guidance.
const std::array<BuiltinChannel, 4> kBuiltinChannels = {{
    {"telegram", "Telegram", AuthModel::bot_token, true, kTelegramFields, kTelegramSteps},
    {"slack", "Slack", AuthModel::bot_token, true, kSlackFields, kSlackSteps},
    {"teams", "Microsoft Teams", AuthModel::delegated_oauth, false, {}, kTeamsSteps},
    {"email-in", "Email", AuthModel::delegated_oauth, false, {}, kEmailInSteps},
}};

// Fills in only the identity; the flags stay false and the optional texts none until the caller
// sets them.
ChannelStatus row_of(const BuiltinChannel& channel) {
  ChannelStatus status;
  status.channelId = std::string(channel.id);
  status.displayName = std::string(channel.displayName);
  return status;
}

// Connected means a bot username is recorded, paired means an owner chat is. An unreadable file
// gives the default configuration, and so the guidance for a channel not set up yet.
ChannelStatus telegram_status(const BuiltinChannel& channel) {
  auto loaded = load_telegram_config();
  const TelegramConfig config = loaded ? std::move(*loaded) : TelegramConfig{};
  ChannelStatus status = row_of(channel);
  status.connected = config.botUsername.has_value();
  status.paired = config.ownerChatId.has_value();
  status.enabled = config.enabled;
  status.awaitingPairing = config.pairingCode.has_value();
  if (config.botUsername) status.account = "@" + *config.botUsername;
  // The order of the tests matters: a paired channel with a fresh code outstanding has
  // awaitingPairing true but no next step, because paired is tested first.
  if (!status.connected)
    status.nextStep =
        "Ask the user to create a bot with @BotFather and give you the token, then call channels.connect for "
        "telegram. Next call channels.pair, give the code to the user to send to the bot, and call channels.list to "
        "confirm pairing.";
  else if (status.paired)
    status.nextStep = std::nullopt;
  else if (status.awaitingPairing)
    status.nextStep =
        "A pairing code is already outstanding. Ask the user to send it to the bot in Telegram, then call "
        "channels.list to confirm pairing. Call channels.pair again if they need a fresh code.";
  else
    status.nextStep =
        "Call channels.pair to mint a code, give it to the user to send to the bot, then call channels.list to "
        "confirm pairing.";
  return status;
}

ChannelStatus slack_status(const BuiltinChannel& channel) {
  auto loaded = load_slack_config();
  const SlackConfig config = loaded ? std::move(*loaded) : SlackConfig{};
  ChannelStatus status = row_of(channel);
  status.connected = config.teamId.has_value();
  status.paired = config.ownerChannelId.has_value();
  status.enabled = config.enabled;
  status.awaitingPairing = config.pairingCode.has_value();
  // The workspace name when one is recorded, else its id; none when there is neither.
  status.account = config.teamName ? config.teamName : config.teamId;
  if (!status.connected)
    status.nextStep =
        "Ask the user to create a Slack app, install it, and give you the xoxb- token, then call channels.connect "
        "for slack. Next call channels.pair, give the code to the user to DM to the app, and call channels.list to "
        "confirm pairing.";
  else if (status.paired)
    status.nextStep = std::nullopt;
  else if (status.awaitingPairing)
    status.nextStep =
        "A pairing code is already outstanding. Ask the user to DM it to the app in Slack, then call channels.list "
        "to confirm pairing. Call channels.pair again if they need a fresh code.";
  else
    status.nextStep =
        "Call channels.pair to mint a code, give it to the user to DM to the app, then call channels.list to "
        "confirm pairing.";
  return status;
}

// compute_teams_status also asks for a Microsoft access token, so this row depends on more than
// the configuration file. A row that passes all three tests below keeps nextStep at its default,
// none.
ChannelStatus teams_status(const BuiltinChannel& channel) {
  const TeamsStatus teams = compute_teams_status();
  ChannelStatus status = row_of(channel);
  status.connected = teams.microsoftConnected;
  status.paired = teams.paired;
  status.enabled = teams.enabled;
  if (!teams.microsoftConnected)
    status.nextStep =
        "Teams needs a Microsoft account. Ask the user to connect one in Settings \xE2\x80\x94 the OAuth window cannot "
        "be driven from here. Once OAuth completes, call channels.connect for teams.";
  else if (!teams.enabled)
    status.nextStep = "Call channels.connect to enable Teams and start the poller.";
  else if (!teams.paired)
    status.nextStep =
        "Ask the user to send themselves a message in Teams so the self-chat exists, then call channels.connect "
        "again.";
  return status;
}

// Here paired stands for a subject token being present, as this channel's steps have no pairing
// code; awaitingPairing stays false.
ChannelStatus email_in_status(const BuiltinChannel& channel) {
  const EmailInStatus email = compute_email_in_status();
  ChannelStatus status = row_of(channel);
  status.connected = email.microsoftConnected;
  status.paired = email.hasToken;
  status.enabled = email.enabled;
  status.account = email.ownerAddress;
  if (!email.microsoftConnected)
    status.nextStep =
        "Email-in needs a Microsoft account. Ask the user to connect one in Settings \xE2\x80\x94 the OAuth window "
        "cannot be driven from here. Once OAuth completes, call channels.connect for email-in.";
  else if (!(email.enabled && email.hasToken))
    status.nextStep = "Call channels.connect to enable email-in and mint a subject token.";
  return status;
}

}  // namespace

std::string_view auth_model_name(AuthModel model) {
  return model == AuthModel::bot_token ? "bot-token" : "delegated-oauth";
}

std::span<const BuiltinChannel> builtin_channels() { return kBuiltinChannels; }

// The pointer is into the static table, so the caller owns nothing. Null means that no built-in
// channel has the id.
const BuiltinChannel* find_builtin_channel(std::string_view id) {
  for (const auto& channel : kBuiltinChannels)
    if (channel.id == id) return &channel;
  return nullptr;
}

Error unknown_channel_error(std::string_view id) {
  std::string known;
  for (const auto& channel : kBuiltinChannels) {
    if (!known.empty()) known += ", ";
    known += channel.id;
  }
  return tool_error_with_message(kUnknownChannel,
                                 "no channel named " + unicode::debug_quoted(id) + "; known channels are " + known);
}

OrderedJson channel_status_json(const ChannelStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["channelId"] = status.channelId;
  out["displayName"] = status.displayName;
  out["connected"] = status.connected;
  out["paired"] = status.paired;
  out["enabled"] = status.enabled;
  out["awaitingPairing"] = status.awaitingPairing;
  out["account"] = json_or_null(status.account);
  out["nextStep"] = json_or_null(status.nextStep);
  return out;
}

// The last line has no test: a channel with any other id gets the e-mail state under its own name,
// because row_of takes id and name from the argument.
ChannelStatus channel_setup_guidance(const BuiltinChannel& channel) {
  if (channel.id == "telegram") return telegram_status(channel);
  if (channel.id == "slack") return slack_status(channel);
  if (channel.id == "teams") return teams_status(channel);
  return email_in_status(channel);
}

// The declaration decides whether there is a row at all; the state only fills it in, and counts as
// empty when it can't be read. The owner's sender serves both as the paired flag and as the
// account.
std::optional<ChannelStatus> adapter_channel_status(std::string_view id) {
  auto spec = load_adapter_spec(id);
  if (!spec) return std::nullopt;
  auto loaded = load_adapter_state(id);
  const AdapterState state = loaded ? std::move(*loaded) : AdapterState{};
  // Only the credential's presence counts; its value goes at once.
  const bool has_credential = read_adapter_credential(id).has_value();
  ChannelStatus status;
  status.channelId = std::string(id);
  status.displayName = spec->displayName;
  status.connected = has_credential;
  status.paired = state.ownerSender.has_value();
  status.account = state.ownerSender;
  status.enabled = state.enabled;
  status.awaitingPairing = state.pairingCode.has_value();
  // The credential comes first, so an adapter that is paired but has lost its credential asks for
  // it again. Send-only is tested after paired, since an adapter without a receive block can still
  // have an owner recorded and then needs nothing more.
  if (!has_credential)
    status.nextStep = "Ask the user for the " + spec->displayName + " credential and call channels.connect.";
  else if (status.paired)
    status.nextStep = std::nullopt;
  else if (!spec->receive)
    status.nextStep =
        "This adapter is send-only. Re-save it with a receive block, or set the owner conversation when authoring.";
  else
    status.nextStep = "Call channels.pair and have the user send the code on that service.";
  return status;
}

OrderedJson channel_catalog_json() {
  OrderedJson channels = OrderedJson::array();
  for (const auto& channel : kBuiltinChannels) {
    OrderedJson row = OrderedJson::object();
    row["id"] = channel.id;
    row["displayName"] = channel.displayName;
    row["authModel"] = auth_model_name(channel.authModel);
    row["requiresPairing"] = channel.requiresPairing;
    // Set to an array before the loop, so a channel without fields, such as teams, gives an empty
    // list and not a missing key.
    row["fields"] = OrderedJson::array();
    for (const auto& field : channel.fields)
      row["fields"].push_back(OrderedJson{{"key", field.key}, {"prompt", field.prompt}, {"secret", field.secret}});
    row["steps"] = OrderedJson::array();
    for (const auto& step : channel.steps)
      row["steps"].push_back(OrderedJson{{"actor", step.actor}, {"detail", step.detail}});
    channels.push_back(std::move(row));
  }
  return OrderedJson{{"channels", std::move(channels)}};
}

OrderedJson channel_list_json() {
  OrderedJson channels = OrderedJson::array();
  for (const auto& channel : kBuiltinChannels) channels.push_back(channel_status_json(channel_setup_guidance(channel)));
  // If the adapters can't be listed, the loop runs over an empty vector and the answer holds the
  // built-in rows alone. An adapter whose declaration doesn't load is skipped, so there can be
  // fewer rows than ids.
  auto ids = list_adapter_ids();
  for (const auto& id : ids ? *ids : std::vector<std::string>{})
    if (auto status = adapter_channel_status(id)) channels.push_back(channel_status_json(*status));
  return OrderedJson{{"channels", std::move(channels)}};
}

// Looks only at the stored tokens and takes no lease, unlike compute_teams_status. A read that
// fails and an empty store both count as not connected.
EmailInStatus compute_email_in_status() {
  EmailInStatus status;
  auto stored = microsoft::microsoft_token_store();
  status.microsoftConnected = stored && stored->has_value();
  return status;
}

}  // namespace zorvik::channels
