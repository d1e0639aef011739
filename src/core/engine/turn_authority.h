// The authority a turn acts under: the native authority acquired against the stop signal, the
// owner request's provenance checked and its grants minted or verified, the admission's audit
// events, and the renewal that carries a long turn's authority and request grant forward. Used by
// the turn entry and the turn loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "core/authority/request_authorization.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"
#include "core/broker/records.h"
#include "core/engine/turn_types.h"
#include "core/foundation/local_tool_credentials.h"
#include "platform/runtime.h"

namespace zorvik::engine {

using authority::RequestIngress;

// The host's account of the owner request a turn carries.
struct OwnerRequestProvenance {
  std::string source_message_sha256;  // lowercase hexadecimal SHA-256 of the owner's message bytes
  std::optional<authority::RequestGrant> carried_grant;
  std::optional<std::string> owner_principal_claim;
  std::optional<std::string> binding_generation;
  std::optional<std::string> current_owner_message;  // captured apart from the prompt
  std::optional<std::string> job_id;
  // The saved chat the owner asked in, when the request came from one: what the turn starts (a
  // job) reports back there.
  std::optional<std::string> chat_id;
  std::uint32_t use_offset = 0;
  RequestIngress ingress = RequestIngress::desktop_composer;
};

// Records the owner's message as the front end captured it, apart from the prompt, with the
// digest of its bytes: the two always describe the same text.
void capture_owner_message(OwnerRequestProvenance& provenance, std::string message);

struct TurnAuthority {
  std::optional<authority::StandingGrantRecord> standing_grant;
  foundation::AuthorityScope scope;         // tenant, actor, device, assertion digest, issue and expiry
  foundation::HeldDigestKey privacy_key;    // wiped when the record goes away
  std::optional<SecretString> credentials;  // taken out once, by the model client
  std::optional<authority::VerifiedRequestGrant> request_grant;
  std::optional<std::string> binding_generation;  // the one the request grant was verified under
  std::optional<std::string> root_grant_id;
  std::uint32_t renewal_count = 0;
};

inline constexpr std::uint64_t kRenewalMarginMs = 90'000;
inline constexpr std::uint32_t kContinuedGrantUseLimit = 128;

// HMAC-SHA-256 of the text under the authority's privacy key, 64 lowercase hexadecimal digits.
std::string keyed_digest_hex(const TurnAuthority& authority, std::string_view text);

// The native authority raced against the stop signal until `deadline`, then the standing mandate
// brought into line; a failed mandate wipes the credentials. The result holds no grant yet.
// `stored` is the turn's own read of the account credential, when its caller made one.
std::expected<TurnAuthority, TurnFailure> acquire_turn_authority(
    platform::Clock::time_point deadline, StopSignal& stop,
    std::shared_ptr<const foundation::AccountRead> stored = nullptr);

// Checks the owner message's provenance, resolves the standing grant, and mints or verifies the
// request grant; on success the authority holds what the turn may act under.
std::expected<void, TurnFailure> authorize_turn_request(TurnAuthority& authority,
                                                        const OwnerRequestProvenance& provenance,
                                                        std::string_view turn_id, std::string_view prompt,
                                                        std::uint64_t now_ms,
                                                        std::optional<std::string> root_grant_id = std::nullopt);

// "agent.intent_grant.issued" for a grant about to be minted (no carried grant, owner ingress),
// else "agent.intent_grant.checked".
std::string_view grant_audit_kind(const OwnerRequestProvenance& provenance);

// The admission's audit trail: the denial of a failed authorization (the failure is returned
// whatever the append did), then the mandate and the request grant events of a success, whose
// failed appends refuse the turn with authorization_audit_unavailable.
Result<void> audit_turn_authorization(const TurnAuthority& authority, const OwnerRequestProvenance& provenance,
                                      std::string_view turn_id, const std::expected<void, TurnFailure>& authorized);

// Why the authority must be renewed before the loop goes on, if it must: "authority_expiring"
// when it expires within 90 s, "request_uses_exhausted" when the grant's uses are spent.
struct RenewalCounters {
  std::uint32_t calls_dispatched = 0;
  std::uint32_t calls_at_renewal = 0;
  std::uint32_t use_offset = 0;
};
std::optional<std::string_view> renewal_reason(const TurnAuthority& authority, const RenewalCounters& counters,
                                               std::uint64_t now_ms);

// The continuation of the held grant under the live standing grant: a fresh id, 128 uses, the
// given expiry (after now, within 5 minutes or 4 hours for a job), signed by the device key.
Result<authority::RequestGrant> continue_request_grant(const authority::StandingGrantRecord& standing,
                                                       const authority::RequestGrant& held, std::uint64_t expiry_ms,
                                                       std::uint64_t now_ms);

struct RenewalRequest {
  const TurnLimits& limits;
  const OwnerRequestProvenance& provenance;
  std::string_view prompt;
  std::string_view turn_id;
  std::string_view reason;
  std::uint32_t tool_calls_so_far = 0;
};

// A fresh native authority with the request grant carried over (or authorized as at admission),
// the root grant id kept, the renewal counted and audited. On failure the held authority is
// left as it was.
std::expected<void, TurnFailure> renew_turn_authority(TurnAuthority& authority, const RenewalRequest& request,
                                                      StopSignal& stop);

}  // namespace zorvik::engine
