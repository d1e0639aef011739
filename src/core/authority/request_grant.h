// Request grants: the owner's signed consent to one request, minted from the owner's own words
// under the live standing grant and verified before it authorizes anything, with the owner
// bindings of the paired channels. Used by turn admission, job grants and channel replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/standing_grant.h"
#include "core/foundation/device_identity.h"

namespace zorvik::authority {

// Where an owner's request came from. The first five are the owner ingress values.
enum class RequestIngress : std::uint8_t {
  desktop_composer = 0,
  paired_telegram = 1,
  paired_slack = 2,
  paired_teams = 3,
  paired_email = 4,
  voice = 5,
  scheduled = 6,
  deep_link = 7,
  local_ipc = 8,
};
std::string_view request_ingress_word(RequestIngress ingress);
std::optional<RequestIngress> request_ingress_from_word(std::string_view word);
bool is_owner_ingress(RequestIngress ingress);
// The channel a paired owner wrote from, as replies and job origins name it: "telegram", "slack",
// "teams", "email-in"; none for the other ingresses.
std::optional<std::string_view> paired_channel_name(RequestIngress ingress);

inline constexpr std::uint64_t kRequestGrantLifetimeMs = 300'000;
inline constexpr std::uint64_t kJobRequestGrantLifetimeMs = 14'400'000;
inline constexpr std::size_t kMaxRequestTargets = 128;

struct RequestGrant {
  std::uint32_t schemaVersion = 2;
  std::string requestGrantId;
  std::string tenantId;
  std::string deviceId;
  std::string ownerPrincipalClaim;
  std::string bindingGeneration;
  std::string rootGrantId;
  RequestIngress ingress = RequestIngress::desktop_composer;
  std::string turnId;
  std::optional<std::string> jobId;
  std::string standingGrantId;
  std::string sourceMessageSha256;
  std::vector<std::string> allowedEffectScopes;
  std::vector<std::string> authorizedTargets;
  std::uint64_t issuedAtMs = 0;
  std::uint64_t expiresAtMs = 0;
  std::uint32_t useLimit = 0;
  std::string signature;
  bool operator==(const RequestGrant&) const = default;
};

// The JSON form: the 18 keys in record order, `jobId` left out when absent.
OrderedJson request_grant_to_json(const RequestGrant& grant);
// Strict: unknown or repeated keys refused, every key but `jobId` required ("parse" errors).
Result<RequestGrant> request_grant_from_json(std::string_view text);
// How a grant reads where another record carries it (a job's `requestGrant`): an object, or an
// array of the 18 values in record order; unknown keys skipped, `jobId` absent or null and
// `authorizedTargets` absent (an empty list) allowed. Shapes only: nothing is verified.
Result<RequestGrant> request_grant_from_carried_json(const Json& value);

// Field rules shared by issuing and verification.
Result<void> validate_request_context(std::string_view id, std::string_view label);
Result<void> validate_owner_principal(std::string_view principal);
Result<void> validate_binding_generation(std::string_view generation);
Result<void> validate_source_message_digest(std::string_view digest);
Result<void> validate_request_ingress(RequestIngress ingress, bool has_job_id);
Result<void> validate_request_lifetime(std::uint64_t issued_ms, std::uint64_t expires_ms, std::uint32_t use_limit,
                                       bool job, std::uint64_t now_ms);
Result<void> validate_request_targets(const std::vector<std::string>& targets);

// The key that makes plain targets into claims only this device can recompute. Wiped on release.
struct TargetClaimKey {
  std::array<std::uint8_t, 32> bytes{};
  TargetClaimKey() = default;
  TargetClaimKey(const TargetClaimKey&) = default;
  TargetClaimKey& operator=(const TargetClaimKey&) = default;
  ~TargetClaimKey();
};
TargetClaimKey target_claim_digest(const foundation::DeviceIdentity& identity);
// "hmac:" and 64 lowercase hexadecimal digits.
std::string target_claim_hmac(const TargetClaimKey& key, std::string_view text);
bool is_target_claim(std::string_view text);

// Binary search in a list sorted by bytes.
bool sorted_texts_contain(const std::vector<std::string>& sorted, std::string_view text);
// Held by the standing grant, or carried by an owner ingress from the owner-scope table.
bool scope_allowed(const std::vector<std::string>& standing_scopes, RequestIngress ingress, std::string_view scope);

std::string request_grant_signing_payload(const RequestGrant& grant);

// What a caller asks to mint. The issue time is the call's `now`.
struct RequestGrantIssue {
  std::string owner_principal;
  std::string binding_generation;
  std::string turn_id;
  std::optional<std::string> job_id;
  std::optional<std::string> root_grant_id;
  std::string source_message_digest;
  std::vector<std::string> requested_scopes;
  std::vector<std::string> requested_targets;
  std::uint64_t expiry_ms = 0;
  std::uint32_t use_limit = 0;
  RequestIngress ingress = RequestIngress::desktop_composer;
};

// The requested scopes bounded, checked, sorted, deduplicated and authorized.
Result<std::vector<std::string>> validate_effect_scopes(const std::vector<std::string>& requested,
                                                        const std::vector<std::string>& standing_scopes,
                                                        RequestIngress ingress);
// Mints under the standing grant lock, refusing when `handle` is no longer the grant on disk.
Result<RequestGrant> issue_request_grant(const StandingGrantRecord& handle, RequestGrantIssue request,
                                         std::uint64_t now_ms);

struct VerifiedRequestGrant {
  RequestGrant grant;
  std::string owner_principal;
  TargetClaimKey target_claim_key;  // memory only, never written
  std::uint32_t uses_consumed = 0;
};

// The caller's own view of where the grant is used.
struct RequestGrantUse {
  std::string_view owner_principal;
  std::string_view binding_generation;
  std::string_view turn_id;
  std::optional<std::string_view> job_id;
  std::string_view source_message_digest;
  std::uint32_t uses_consumed = 0;
};
Result<VerifiedRequestGrant> verify_request_grant(const RequestGrant& grant, const StandingGrantRecord& handle,
                                                  const RequestGrantUse& use, std::uint64_t now_ms);

// The paired owner of a channel as its configuration names it; no principal when not paired.
struct OwnerBinding {
  std::optional<std::string> principal;
  std::optional<std::string> bindingGeneration;
  bool operator==(const OwnerBinding&) const = default;
};
// `config.json` in the data folder's "telegram", "slack" and "teams" folders; a missing file is an
// unpaired channel, an unreadable or malformed one an error ("config_failed"). A Teams owner is
// bound while the channel is enabled with a self-chat, an owner and a generation.
Result<OwnerBinding> telegram_owner_binding();
Result<OwnerBinding> slack_owner_binding();
Result<OwnerBinding> teams_owner_binding();
// `email-in/config.json`: bound while enabled with a token, an owner address and a generation;
// the principal is "email:" and the trimmed address with its ASCII letters lowered.
Result<OwnerBinding> email_in_owner_binding();

// The owner pairing (or, for the desktop, the native binding generation given) still active.
Result<void> verify_request_binding(const VerifiedRequestGrant& verified, std::string_view native_binding_generation);

}  // namespace zorvik::authority
