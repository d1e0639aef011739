// The bodies of the channel tools: connecting a channel, the Teams enablement and its preflight,
// minting pairing codes, sending to a paired owner, and saving and removing declared channels.
// The tool specs (tools.cpp) run them after the host pin; each refuses while the emergency stop is
// engaged or an approval prompt is open, and none replaces a built-in channel's credential or an
// owner binding in place. Used by the channels area's tool specs and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/channels/channel_spec.h"
#include "core/channels/pairing.h"
#include "core/channels/status.h"

namespace zorvik::channels {

inline constexpr std::string_view kUnavailableCode = "unavailable";
inline constexpr std::string_view kMicrosoftNotConnected = "microsoft_not_connected";
inline constexpr std::string_view kOwnerChangeRequiresStepUp = "owner_change_requires_step_up";

struct ChannelConnectOutcome {
  ChannelStatus state;
  std::optional<std::string> oneTimeSecret;
  std::optional<std::string> note;
};
OrderedJson connect_outcome_json(const ChannelConnectOutcome& outcome);

// A channel connected or switched on starts its poller through `control` (none: none starts).
Result<ChannelConnectOutcome> connect_channel(std::string_view channel_id, const std::optional<std::string>& secret,
                                              ChannelControl* control);

// The facts of the Teams configuration the owner approves before Teams is enabled.
struct TeamsEnablePreflight {
  bool microsoftConnected = true;
  bool scopeAlreadyGranted = false;
  std::string requestedScope = "Chat.ReadWrite";
  bool enabled = false;
  bool paired = false;
  std::string configSha256;
};
OrderedJson teams_preflight_json(const TeamsEnablePreflight& preflight);
// The digest of the configuration's enabled flag and three ids under a fixed 31-character label.
std::string teams_config_sha256(const TeamsConfig& config);
Result<TeamsEnablePreflight> teams_enable_preflight();
Result<ChannelConnectOutcome> enable_teams_from_preflight(const TeamsEnablePreflight& approved,
                                                          ChannelControl* control);
Result<ChannelConnectOutcome> enable_teams_channel(ChannelControl* control);

struct PairingReply {
  std::string channelId;
  std::string pairingCode;
  std::uint64_t expiresInSecs = kPairingCodeLifetimeSecs;
  std::string instruction;
};
OrderedJson pairing_reply_json(const PairingReply& reply);
Result<PairingReply> pair_channel(std::string_view channel_id);
// The Telegram and Slack minting steps: a fresh code with a clean budget, the old owner unbound.
Result<std::string> telegram_pairing_mint();
Result<std::string> slack_pairing_mint();

struct ChannelSendReply {
  std::string channelId;
  std::uint64_t chars = 0;
};
Result<ChannelSendReply> send_to_channel(std::string_view channel_id, std::string_view text);

inline constexpr std::size_t kMaxAdapters = 16;
// {saved, channelId, state}. The endpoint's host must stand in the owner's own words of the
// request (`owner_words`, none without a request): the assistant cannot declare an address the
// owner did not give it, since the owner's token and texts go there.
inline constexpr std::string_view kEndpointNotDeclared = "endpoint_not_declared";
Result<OrderedJson> channels_adapter_save(const Json& spec, const std::string* owner_words);
// {removed, channelId}.
Result<OrderedJson> channels_adapter_remove(std::string_view channel_id);

}  // namespace zorvik::channels
