#include "core/broker/records.h"

#include <algorithm>
#include <limits>

#include "base/canonical_json.h"
#include "base/crypto.h"

namespace zorvik::broker {

namespace {

bool bytes_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

bool is_hex(std::string_view text, bool lowercase_only) {
  return std::all_of(text.begin(), text.end(), [lowercase_only](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowercase_only && c >= 'A' && c <= 'F');
  });
}

bool is_nonce_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> keyed(const foundation::SessionDigestKey& key, const Result<std::string>& bytes) {
  if (!bytes) return fail(bytes.error());
  return foundation::keyed_digest_hex(key, *bytes);
}

}  // namespace

std::string_view effect_class_word(ToolEffectClass effect) {
  switch (effect) {
    case ToolEffectClass::read:
      return "read";
    case ToolEffectClass::write:
      return "write";
    case ToolEffectClass::material:
      return "material";
  }
  return "material";
}

std::optional<ToolEffectClass> effect_class_from_word(std::string_view word) {
  for (auto effect : {ToolEffectClass::read, ToolEffectClass::write, ToolEffectClass::material})
    if (effect_class_word(effect) == word) return effect;
  return std::nullopt;
}

Result<std::string> canonical_session_assertion(const foundation::AuthorityScope& a) {
  CanonicalJsonWriter w;
  w.begin_object()
      .key("tenant_id")
      .text(a.tenant_id)
      .key("actor_id")
      .text(a.actor_id)
      .key("device_id")
      .text(a.device_id)
      .key("authenticated_at_ms")
      .u64(a.authenticated_at_ms)
      .key("expires_at_ms")
      .u64(a.expires_at_ms)
      .key("session_assertion_sha256")
      .text(a.session_assertion_sha256)
      .end_object();
  return std::move(w).finish();
}

Result<std::string> canonical_principal_triple(std::string_view tenant_id, std::string_view actor_id,
                                               std::string_view device_id) {
  CanonicalJsonWriter w;
  w.begin_array().text(tenant_id).text(actor_id).text(device_id).end_array();
  return std::move(w).finish();
}

Result<std::string> canonical_invocation_envelope(const LocalToolInvocation& inv) {
  CanonicalJsonWriter w;
  w.begin_object()
      .key("contractVersion")
      .u64(inv.contract_version)
      .key("brokerSessionId")
      .text(inv.broker_session_id)
      .key("turnId")
      .text(inv.turn_id)
      .key("sequence")
      .u64(inv.sequence)
      .key("toolName")
      .text(inv.tool_name)
      .key("schemaSha256")
      .text(inv.schema_sha256)
      .key("args")
      .value(inv.args)
      .key("governanceClass")
      .text(effect_class_word(inv.governance_class))
      .key("requiredCapabilities")
      .text_array(inv.required_capabilities)
      .key("approvalRef");
  if (inv.approval_ref) {
    w.text(*inv.approval_ref);
  } else {
    w.null();
  }
  w.key("nonce").text(inv.nonce).key("expiresAtMs").u64(inv.expires_at_ms).end_object();
  return std::move(w).finish();
}

Result<std::string> serialize_session_assertion(const foundation::SessionDigestKey& key,
                                                const foundation::AuthorityScope& assertion) {
  return keyed(key, canonical_session_assertion(assertion));
}

Result<std::string> serialize_canonical_tuple(const foundation::SessionDigestKey& key, std::string_view tenant_id,
                                              std::string_view actor_id, std::string_view device_id) {
  return keyed(key, canonical_principal_triple(tenant_id, actor_id, device_id));
}

Result<std::string> serialize_invocation_envelope(const foundation::SessionDigestKey& key,
                                                  const LocalToolInvocation& invocation) {
  return keyed(key, canonical_invocation_envelope(invocation));
}

Result<std::string> canonical_digest(const foundation::SessionDigestKey& key, const Json& value) {
  return keyed(key, canonical_json(value));
}

Result<InvocationDigests> take_invocation_digests(const foundation::SessionDigestKey& key,
                                                  const foundation::AuthorityScope& assertion,
                                                  const LocalToolInvocation& invocation,
                                                  std::string_view host_identity_digest) {
  InvocationDigests d;
  auto session = ZORVIK_TRY(serialize_session_assertion(key, assertion));
  d.session = std::move(session);
  auto principal =
      ZORVIK_TRY(serialize_canonical_tuple(key, assertion.tenant_id, assertion.actor_id, assertion.device_id));
  d.principal = std::move(principal);
  // The envelope digest never covers the approval reference, so a held call and the call the
  // owner finally runs have the same envelope digest.
  LocalToolInvocation without_approval = invocation;
  without_approval.approval_ref.reset();
  auto envelope = ZORVIK_TRY(serialize_invocation_envelope(key, without_approval));
  d.envelope = std::move(envelope);
  d.args = ZORVIK_TRY(canonical_digest(key, invocation.args));
  if (invocation.approval_ref) d.approval = foundation::keyed_digest_hex(key, *invocation.approval_ref);
  d.binding = sha256_hex_text(d.session + "\n" + invocation.broker_session_id + "\n" + d.envelope);
  d.host_facts = std::string(host_identity_digest);
  return d;
}

Result<void> check_session_assertion(const foundation::AuthorityScope& a, std::uint64_t now_ms) {
  const bool texts_ok = bytes_within(a.tenant_id, 1, 200) && bytes_within(a.actor_id, 1, 200) &&
                        bytes_within(a.device_id, 1, 200) && a.session_assertion_sha256.size() == 64 &&
                        is_hex(a.session_assertion_sha256, false);
  const bool times_ok = a.authenticated_at_ms <= now_ms && a.authenticated_at_ms < a.expires_at_ms &&
                        a.expires_at_ms - a.authenticated_at_ms <= kAssertionLifetimeMs && now_ms <= a.expires_at_ms;
  if (texts_ok && times_ok) return {};
  return fail(Error{"authority_invalid", "local tool authority is missing, stale, or malformed"});
}

Result<void> check_invocation_envelope(const LocalToolInvocation& inv, std::string_view broker_session_id,
                                       std::string_view turn_id, std::uint32_t expected_sequence,
                                       std::uint64_t now_ms) {
  if (inv.contract_version != kContractVersion)
    return fail(Error{"contract_version_mismatch", "the invocation was built for another local tool contract version"});
  if (inv.broker_session_id != broker_session_id || inv.turn_id != turn_id)
    return fail(
        Error{"scope_mismatch", "the invocation names a session or turn other than the one this broker is bound to"});
  const bool capabilities_ok = inv.required_capabilities.size() <= 16 &&
                               std::all_of(inv.required_capabilities.begin(), inv.required_capabilities.end(),
                                           [](const std::string& c) { return bytes_within(c, 1, 64); });
  const bool nonce_ok = inv.nonce.size() >= 32 && inv.nonce.size() <= 128 &&
                        std::all_of(inv.nonce.begin(), inv.nonce.end(), is_nonce_char);
  const bool ok = bytes_within(inv.broker_session_id, 1, 128) && bytes_within(inv.turn_id, 1, 128) &&
                  inv.sequence != 0 && inv.sequence == expected_sequence && bytes_within(inv.tool_name, 1, 128) &&
                  inv.schema_sha256.size() == 64 && is_hex(inv.schema_sha256, true) && capabilities_ok && nonce_ok &&
                  now_ms <= inv.expires_at_ms && inv.expires_at_ms <= saturating_add(now_ms, kMaxInvocationLifetimeMs);
  if (ok) return {};
  return fail(
      Error{"invalid_envelope", "the invocation envelope the host built is malformed, out of sequence, or expired"});
}

}  // namespace zorvik::broker
