// The broker's canonical records of one tool call (session assertion, principal triple,
// invocation envelope) and the keyed digests taken over them. Used by the dispatch, the ledger,
// the material approvals and the leased channel replies, which compare and store the digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/authority_scope.h"

namespace zorvik::broker {

// An assertion lives at most this long after authentication.
inline constexpr std::uint64_t kAssertionLifetimeMs = 300000;
// An invocation the broker builds (a planned call, or the single-use call an approval runs)
// expires this long after it is built.
inline constexpr std::uint64_t kInvocationLifetimeMs = 60000;
// The envelope check accepts an expiry at most this far past the check.
inline constexpr std::uint64_t kMaxInvocationLifetimeMs = 300000;
inline constexpr std::uint32_t kContractVersion = 1;

// A tool's effect class; the number is the governance byte an invocation carries.
enum class ToolEffectClass : std::uint8_t { read = 0, write = 1, material = 2 };
// "read", "write", "material".
std::string_view effect_class_word(ToolEffectClass effect);
std::optional<ToolEffectClass> effect_class_from_word(std::string_view word);

// The typed call of one tool.
struct LocalToolInvocation {
  std::uint32_t contract_version = kContractVersion;
  std::string broker_session_id;
  std::string turn_id;
  std::uint32_t sequence = 0;
  std::string tool_name;
  std::string schema_sha256;
  Json args;
  ToolEffectClass governance_class = ToolEffectClass::read;
  std::vector<std::string> required_capabilities;
  std::optional<std::string> approval_ref;
  std::string nonce;
  std::uint64_t expires_at_ms = 0;
};

// The digests of one invocation, each 64 lowercase hexadecimal digits. Audit records carry
// binding as executionId, session as authoritySha256, principal as admissionAuthoritySha256,
// envelope as invocationSha256, args as argsSha256, approval as approvalSha256 and host_facts as
// hostIdentitySha256.
struct InvocationDigests {
  std::string session;
  std::string principal;
  std::string envelope;  // taken with approvalRef as null
  std::string args;
  std::string binding;
  std::optional<std::string> approval;
  // Starts as the pinned host identity digest; gates that capture host facts replace it.
  std::string host_facts;
};

// The canonical byte forms.
Result<std::string> canonical_session_assertion(const foundation::AuthorityScope& assertion);
Result<std::string> canonical_principal_triple(std::string_view tenant_id, std::string_view actor_id,
                                               std::string_view device_id);
Result<std::string> canonical_invocation_envelope(const LocalToolInvocation& invocation);

// Keyed digests of the canonical forms; "serialization_failed" when a form cannot be written.
Result<std::string> serialize_session_assertion(const foundation::SessionDigestKey& key,
                                                const foundation::AuthorityScope& assertion);
Result<std::string> serialize_canonical_tuple(const foundation::SessionDigestKey& key, std::string_view tenant_id,
                                              std::string_view actor_id, std::string_view device_id);
Result<std::string> serialize_invocation_envelope(const foundation::SessionDigestKey& key,
                                                  const LocalToolInvocation& invocation);
Result<std::string> canonical_digest(const foundation::SessionDigestKey& key, const Json& value);

// The digest set of one call, in the dispatch's order; the first failure ends it.
// `host_identity_digest` is the pinned host identity's digest, the host facts' first value.
Result<InvocationDigests> take_invocation_digests(const foundation::SessionDigestKey& key,
                                                  const foundation::AuthorityScope& assertion,
                                                  const LocalToolInvocation& invocation,
                                                  std::string_view host_identity_digest);

// The assertion's invariant at `now_ms`; "authority_invalid" "local tool authority is missing,
// stale, or malformed" when any part fails.
Result<void> check_session_assertion(const foundation::AuthorityScope& assertion, std::uint64_t now_ms);

// The envelope's bounds against the broker session it is dispatched in. The error's code is the
// sub-code ("contract_version_mismatch", "scope_mismatch", "invalid_envelope") and its message
// the sub-code's text; the dispatch reports it as a host defect.
Result<void> check_invocation_envelope(const LocalToolInvocation& invocation, std::string_view broker_session_id,
                                       std::string_view turn_id, std::uint32_t expected_sequence, std::uint64_t now_ms);

}  // namespace zorvik::broker
