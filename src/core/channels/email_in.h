// The e-mail channel's state and set-up: the owner reaches the assistant by mailing their own
// Microsoft mailbox with the channel's marker and a short subject token. The whole state is
// `email-in/config.json` in the data folder (owner-only, through the channels' config writer):
// the token is the channel's real key, since a sender address alone can be forged. Here: the
// record, its load with the one-time repair, its saves under one lock, the status, the owner
// binding, the set-up that mints the token, and the pages' three commands. The poller itself
// lives above the router; set-up reaches it through a slot it fills at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "core/channels/channel_spec.h"
#include "core/foundation/command_call.h"

namespace zorvik::channels {

inline constexpr std::string_view kEmailInFolder = "email-in";
inline constexpr std::string_view kEmailInPrincipalPrefix = "email:";
// The token's alphabet: lower-case letters without i, l and o, then the digits 2 to 9.
inline constexpr std::string_view kEmailInTokenAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kEmailInTokenLength = 8;

struct EmailInConfig {
  bool enabled = false;
  std::optional<std::string> secretToken;
  std::optional<std::string> ownerAddress;
  std::optional<std::string> bindingGeneration;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
};

// Two-space indent, the six keys in declaration order, absent texts as null, no trailing newline.
std::string email_in_config_text(const EmailInConfig& config);
// Unknown keys ignored, null as absent; a missing enabled, createdAt or updatedAt, or a member of
// the wrong type: "io" "parse config: <reader text>".
Result<EmailInConfig> parse_email_in_config(std::string_view text);

// `<data>/email-in/config.json`, the folder made owner-only when missing.
Result<std::filesystem::path> email_in_config_path();
// The empty configuration when there is no file. An enabled record with a token and an owner
// but no binding generation gets one, saved at once; a failure of that save is the load's.
Result<EmailInConfig> load_email_in_config();
// Stamps updatedAt (and createdAt when 0) into the caller's record and replaces the file through
// config.tmp, under email_in_config_lock.
Result<void> save_email_in_config(EmailInConfig& config);
// Load, change and save under the lock, so that two writers never lose each other's fields. A file
// that does not load is replaced by the changed empty configuration; a change that fails saves
// nothing and is the result.
using EmailInConfigChange = std::function<Result<void>(EmailInConfig&)>;
Result<EmailInConfig> update_email_in_config(const EmailInConfigChange& change);

// The lowered, trimmed sender address with "email:" before it; the address's own case is kept
// in the file.
std::string email_in_owner_principal(std::string_view owner_address);

struct EmailInOwnerBinding {
  std::string ownerPrincipal;
  std::string bindingGeneration;
  bool operator==(const EmailInOwnerBinding&) const = default;
};
// The live binding: enabled with token, owner and generation; none otherwise. An unreadable
// file is the load's error.
Result<std::optional<EmailInOwnerBinding>> email_in_owner_binding();

struct EmailInStatus {
  std::optional<std::string> ownerAddress;
  bool enabled = false;
  bool hasToken = false;
  bool microsoftConnected = false;
};
// Never fails: an unreadable configuration reads as empty, an unreadable token store as not
// connected. The token itself never leaves through the status.
EmailInStatus compute_email_in_status();
// {"enabled", "ownerAddress", "hasToken", "microsoftConnected"}, in this order.
OrderedJson email_in_status_json(const EmailInStatus& status);

// Who configures: the assistant's channels.connect may set up only a channel never configured;
// the owner's own settings command may also configure a channel that is switched off, with the
// connected account's address, a new token and a new generation.
enum class EmailInConfigurer { assistant, owner_settings };

// Mints the subject token (8 characters of the alphabet from the secure random source), binds
// the connected account's address with a new generation, saves, starts the poller through
// `control` (none: the channel is read once the application starts) and gives the token: the
// only place it is ever handed out.
Result<std::string> configure_email_in(ChannelControl* control, EmailInConfigurer who = EmailInConfigurer::assistant);
// Character i of the token is the alphabet's entry at byte i modulo 31.
std::string email_in_token_from_bytes(std::span<const std::uint8_t, kEmailInTokenLength> bytes);

// Deletes every channel history whose session is an e-mail conversation ("email:..."), under
// the history lock, then switches the channel off without token and generation; the owner's
// address stays.
Result<void> email_in_disable();

foundation::CommandOutcome email_in_enable_body(const foundation::CommandRequest& call);
foundation::CommandOutcome email_in_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome email_in_disable_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kEmailInCommandRows[] = {
    {"email_in_disable", email_in_disable_body},
    {"email_in_enable", email_in_enable_body},
    {"email_in_status", email_in_status_body},
};

}  // namespace zorvik::channels
