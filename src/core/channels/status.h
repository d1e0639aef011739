// The remote channels the assistant reaches its owner through: the compiled-in table of the four
// built-in channels (what each needs and its setup steps), each channel's status row with one
// sentence of guidance for the assistant, and the error for an id that names no channel. Used by
// the channel tools.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/channels/teams.h"  // the Teams row's configuration and status

namespace zorvik::channels {

enum class AuthModel { bot_token, delegated_oauth };
std::string_view auth_model_name(AuthModel model);  // "bot-token", "delegated-oauth"

struct ChannelField {
  std::string_view key;
  std::string_view prompt;
  bool secret = false;
};

struct ChannelStep {
  std::string_view actor;  // "user-third-party", "user-desktop", "agent"
  std::string_view detail;
};

struct BuiltinChannel {
  std::string_view id;
  std::string_view displayName;
  AuthModel authModel = AuthModel::bot_token;
  bool requiresPairing = false;
  std::span<const ChannelField> fields;
  std::span<const ChannelStep> steps;
};

// telegram, slack, teams, email-in, in this order.
std::span<const BuiltinChannel> builtin_channels();
// By exact, case-sensitive id.
const BuiltinChannel* find_builtin_channel(std::string_view id);

// "unknown_channel": "no channel named \"<id>\"; known channels are telegram, slack, teams, email-in".
inline constexpr std::string_view kUnknownChannel = "unknown_channel";
Error unknown_channel_error(std::string_view id);

struct ChannelStatus {
  std::string channelId;
  std::string displayName;
  bool connected = false;
  bool paired = false;
  bool enabled = false;
  bool awaitingPairing = false;
  std::optional<std::string> account;
  std::optional<std::string> nextStep;
};
// All eight keys; the optional ones as null.
OrderedJson channel_status_json(const ChannelStatus& status);

// The row of a built-in channel; a configuration that cannot be read counts as empty. Never fails.
ChannelStatus channel_setup_guidance(const BuiltinChannel& channel);
// The row of a declared adapter, or none when its declaration cannot be loaded.
std::optional<ChannelStatus> adapter_channel_status(std::string_view id);

// {"channels": [...]} of the table, and of the four built-in rows followed by every adapter.
OrderedJson channel_catalog_json();
OrderedJson channel_list_json();

struct EmailInStatus {
  std::optional<std::string> ownerAddress;
  bool enabled = false;
  bool hasToken = false;
  bool microsoftConnected = false;
};
// The e-mail channel's own configuration is not part of this build: only whether a Microsoft
// account is connected is known.
EmailInStatus compute_email_in_status();

}  // namespace zorvik::channels
