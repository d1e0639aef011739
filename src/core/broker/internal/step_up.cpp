/*
 * Runs a held call once a freshly acquired authority still matches what the proposal recorded.
 * verify_step_up_reauthentication drives the sequence: it takes the authority, reads the clock,
 * compares the bindings, resolves the standing grant, writes the "satisfied" line, runs the call
 * and writes the "consumed" line. The order matters, because the effect may start only after its
 * approval is on record. Refusals by the authority, the binding or the run pass through denied,
 * which writes the audit line before handing the error back.
 */
#include "core/broker/internal/step_up.h"

#include <span>
#include <utility>

#include "base/crypto.h"
#include "core/authority/standing_grant_load.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"

namespace zorvik::broker {

namespace {

// Wipes a key when the scope ends, on every path.
class KeyWipe {
 public:
  explicit KeyWipe(foundation::SessionDigestKey& key) : key_(key) {}
  ~KeyWipe() { secure_wipe(std::span<std::uint8_t>(key_)); }
  // A copy would refer to the same key, and its destructor would zero the key while the first
  // guard's scope still uses it.
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  foundation::SessionDigestKey& key_;
};

Error binding_invalid() {
  return tool_error_new("approval_binding_invalid",
                        "The material proposal no longer matches its initiating identity and authority.");
}

// Audits the denial and answers `error`, or the audit's own error when the line was not written.
Error denied(const MaterialProposal& proposal, std::string_view outcome, Error error) {
  if (auto audited = append_material_step_up_audit("agent.step_up.denied", proposal, outcome); !audited)
    return audited.error();
  return error;
}

// The first reason the proposal no longer binds to the fresh authority, or none.
Result<std::optional<std::string_view>> binding_mismatch(const PendingProposalEntry& entry,
                                                         const authority::NativeAuthority& fresh,
                                                         std::uint64_t now_ms) {
  // The digests are recomputed from the proposal's recorded identity and times, but with the fresh
  // authority's key, and then compared with the digests stored at admission. They are computed
  // before any comparison, so a failing digest returns its own error instead of a mismatch reason.
  const MaterialProposal& p = entry.proposal;
  const foundation::SessionDigestKey& key = fresh.sessionDigestKey;
  foundation::AuthorityScope initiating;
  initiating.tenant_id = p.tenant_id;
  initiating.actor_id = p.actor_id;
  initiating.device_id = p.device_id;
  initiating.authenticated_at_ms = p.authority_authenticated_at_ms;
  initiating.expires_at_ms = p.authority_expires_at_ms;
  initiating.session_assertion_sha256 = p.session_assertion_sha256;
  auto session = ZORVIK_TRY(serialize_session_assertion(key, initiating));
  auto principal = ZORVIK_TRY(serialize_canonical_tuple(key, p.tenant_id, p.actor_id, p.device_id));
  LocalToolInvocation held = entry.invocation;
  // The approval reference is dropped from a copy, so the recomputed digest covers the call
  // without it and a reference attached after admission does not count as a changed call.
  held.approval_ref.reset();
  auto envelope = ZORVIK_TRY(serialize_invocation_envelope(key, held));

  // Stays false when no facts were captured, so such a proposal is refused. Otherwise the captured
  // JSON must equal the reviewed JSON, and the digest of the reviewed JSON must equal the recorded
  // one.
  bool facts_match = false;
  if (p.captured_host_facts) {
    const Json& rewritten = p.captured_host_facts->json;
    auto facts_digest = ZORVIK_TRY(canonical_digest(key, p.host_facts));
    facts_match = rewritten == p.host_facts && facts_digest == p.host_facts_sha256;
  }

  const foundation::AuthorityScope& now = fresh.assertion;
  // The order of these checks decides which reason the audit names when several apply. Both
  // expiries are exclusive: with expires_at_ms 5000 the call passes at 4999 and is refused at
  // 5000.
  if (now_ms >= p.expires_at_ms) return std::optional<std::string_view>("proposal_expired_after_reauthentication");
  if (now_ms >= now.expires_at_ms) return std::optional<std::string_view>("authority_expired_after_reauthentication");
  if (now.tenant_id != p.tenant_id || now.actor_id != p.actor_id || now.device_id != p.device_id)
    return std::optional<std::string_view>("initiating_identity_mismatch");
  if (!facts_match) return std::optional<std::string_view>("captured_host_facts_mismatch");
  if (entry.invocation.broker_session_id != p.broker_session_id || session != p.authority_sha256 ||
      principal != p.admission_authority_sha256 || envelope != p.invocation_sha256)
    return std::optional<std::string_view>("initiating_authority_or_invocation_mismatch");
  return std::optional<std::string_view>();
}

}  // namespace

Result<void> append_material_step_up_audit(std::string_view kind, const MaterialProposal& proposal,
                                           std::string_view outcome) {
  auto identity = ZORVIK_TRY(foundation::load_device_identity());
  // The key is derived for the proposal's tenant, so the actor and device digests below depend on
  // the tenant as well as on the names.
  foundation::SessionDigestKey key = foundation::ledger_privacy_hmac(identity.key_pair.seed, proposal.tenant_id);
  // Declared after the key, so it is destroyed first and wipes storage that is still alive, also
  // when the append below fails.
  const KeyWipe wipe(key);

  foundation::AuditEvent event;
  event.kind = std::string(kind);
  // "agent.step_up.denied" becomes "warn"; "agent.step_up.satisfied" and "agent.step_up.consumed"
  // become "info".
  event.severity = kind.size() > 5 && kind.ends_with("denied") ? "warn" : "info";
  event.summary = "Material step-up " + std::string(outcome) + " for " + proposal.tool_name;
  event.surface = "authorization";
  event.tenantId = proposal.tenant_id;
  event.details = Json{
      {"proposalSha256", proposal.invocation_sha256},
      {"hostFactsSha256", proposal.host_facts_sha256},
      {"toolName", proposal.tool_name},
      {"reason", std::string(outcome)},
      {"expiresAtMs", proposal.expires_at_ms},
      {"principalSha256", foundation::keyed_digest_hex(key, proposal.actor_id)},
      {"deviceSha256", foundation::keyed_digest_hex(key, proposal.device_id)},
      {"sessionAuthoritySha256", proposal.authority_sha256},
      {"admissionAuthoritySha256", proposal.admission_authority_sha256},
  };
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended) {
    return fail(
        tool_error_with_message("audit_unavailable", "material step-up audit failed: " + appended.error().code));
  }
  return {};
}

Result<authority::NativeAuthority> acquire_step_up_authority() {
  auto acquired = authority::acquire_native_authority();
  if (!acquired) return fail(tool_error_new(acquired.error().code, acquired.error().message));
  // The credential is wiped in place before the empty value replaces it, so the step does not
  // depend on what assignment does with the old contents.
  acquired->bearer.wipe();
  acquired->bearer = SecretString();
  return acquired;
}

Result<CallResult> verify_step_up_reauthentication(const toolkit::ToolTable& tools, const PendingProposalEntry& entry,
                                                   std::string_view confirmation_kind, const ApprovalEnvironment& env,
                                                   const foundation::ProgramServices* services) {
  const MaterialProposal& proposal = entry.proposal;
  auto fresh = acquire_step_up_authority();
  if (!fresh) return fail(denied(proposal, fresh.error().code, fresh.error()));
  // Read after the authority was acquired, so time spent acquiring it counts against both
  // expiries. This one reading serves the binding check, the grant and the run.
  const std::uint64_t now_ms = env.now_ms();

  auto mismatch = ZORVIK_TRY(binding_mismatch(entry, *fresh, now_ms));
  // The precise reason goes to the audit line alone; the caller receives the general binding
  // error.
  if (mismatch) return fail(denied(proposal, *mismatch, binding_invalid()));

  auto scope = ZORVIK_TRY(authority::resolve_standing_grant(fresh->assertion.tenant_id, now_ms));

  // A failed append returns here, before the call has run, so no effect happens without this line.
  ZORVIK_TRY(append_material_step_up_audit("agent.step_up.satisfied", proposal, confirmation_kind));

  auto executed = run_approved_call(tools, entry, fresh->assertion, fresh->sessionDigestKey, scope, now_ms, services);
  if (!executed) {
    // Copied first because the next statement moves the error away while denied still reads the
    // code through a view.
    const std::string code = executed.error().code;
    return fail(denied(proposal, code, std::move(executed.error())));
  }
  if (auto audited = append_material_step_up_audit("agent.step_up.consumed", proposal, "effect_completed"); !audited) {
    // The effect has happened: a plain audit failure would invite the owner to approve it again.
    return fail(tool_error_with_message("effect_outcome_unknown",
                                        "the effect happened but its step-up audit failed: " + audited.error().code +
                                            "; automatic retry is forbidden"));
  }
  return executed;
}

}  // namespace zorvik::broker
