/*
 * Carries a held material call from the owner's confirmation to its execution or refusal, with
 * audit lines on the way. verify_step_up_reauthentication drives that path: it takes a fresh
 * authority, checks the held entry against it, resolves the standing grant, writes the "satisfied"
 * line, runs the call through execute_material_tool and writes the "consumed" line. One clock
 * reading serves the whole path, so expiry, grant and dispatch are judged at the same instant. The
 * proposal's digests are recomputed with the fresh authority's session key before they are
 * compared. deny_material_proposal is the other way out and needs no authority.
 */
#include "core/approvals/step_up.h"

#include <limits>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/standing_grant_load.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/input_halt.h"
#include "core/ledger/audit_record.h"
#include "core/broker/host_pin.h"
#include "core/ledger/ledger_store.h"
#include "core/broker/local_dispatch.h"
#include "core/broker/typed_call.h"

namespace zorvik::approvals {

namespace {

// Compares against max - b, which cannot wrap, before adding. With a = max - 5 and b = 10, a
// exceeds max - 10 and the answer is max; a plain sum would wrap to 4 and make an expiry lie in
// the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Wipes a key when the scope ends, on every path.
class KeyWipe {
 public:
  // Keeps a reference, not a copy, so the key must be declared before the guard. Locals die in
  // reverse order, which lets the guard wipe the key while it still exists.
  explicit KeyWipe(SessionDigestKey& key) : key_(key) {}
  ~KeyWipe() { secure_wipe(std::span<std::uint8_t>(key_)); }
  // A copy would wipe the same key when it died, while the first holder might still be computing
  // digests with it.
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  SessionDigestKey& key_;
};

// One answer for every kind of mismatch. The exact reason goes into the audit line, not to the
// caller.
Error binding_invalid() {
  return tool_error_new("approval_binding_invalid",
                        "The material proposal no longer matches its initiating identity and authority.");
}

// Audits the denial and answers `error`, or the audit's own error when the line was not written.
Error denied(const broker::MaterialProposal& proposal, std::string_view outcome, Error error) {
  // A failed audit replaces the refusal's error but still yields an error, so the call is refused
  // either way.
  if (auto audited = append_material_step_up_audit("agent.step_up.denied", proposal, outcome); !audited)
    return audited.error();
  return error;
}

// The first reason the proposal no longer binds to the fresh authority, or none.
Result<std::optional<std::string_view>> binding_mismatch(const broker::PendingProposalEntry& entry,
                                                         const authority::NativeAuthority& fresh,
                                                         std::uint64_t now_ms) {
  const broker::MaterialProposal& p = entry.proposal;
  const SessionDigestKey& key = fresh.sessionDigestKey;
  // Rebuilds the scope the proposal was made under from the proposal's own fields, including its
  // authentication and expiry times. Using the fresh assertion's times instead would change the
  // digest after a new sign-in, even for the same owner and device.
  AuthorityScope initiating;
  initiating.tenant_id = p.tenant_id;
  initiating.actor_id = p.actor_id;
  initiating.device_id = p.device_id;
  initiating.authenticated_at_ms = p.authority_authenticated_at_ms;
  initiating.expires_at_ms = p.authority_expires_at_ms;
  initiating.session_assertion_sha256 = p.session_assertion_sha256;
  auto session = broker::serialize_session_assertion(key, initiating);
  if (!session) return fail(session.error());
  auto principal = broker::serialize_canonical_tuple(key, p.tenant_id, p.actor_id, p.device_id);
  if (!principal) return fail(principal.error());
  broker::LocalToolInvocation held = entry.invocation;
  // The envelope digest is taken over the call without its approval reference, and
  // execute_material_tool clears the reference in the same way. Leaving one in would change the
  // digest.
  held.approval_ref.reset();
  auto envelope = broker::serialize_invocation_envelope(key, held);
  if (!envelope) return fail(envelope.error());

  // Stays false when no host facts were captured, so such a proposal is refused. Otherwise two
  // things must hold: the captured facts serialize to exactly the stored JSON, and that JSON still
  // has the stored digest. The first ties the typed facts, which are later handed to the dispatch,
  // to the JSON; the second ties the JSON to the proposal.
  bool facts_match = false;
  if (p.captured_host_facts) {
    const Json rewritten = broker::serialize_host_facts(*p.captured_host_facts);
    auto facts_digest = broker::canonical_digest(key, p.host_facts);
    if (!facts_digest) return fail(facts_digest.error());
    facts_match = rewritten == p.host_facts && *facts_digest == p.host_facts_sha256;
  }

  // The order decides which reason is audited when several apply: expiry first, then identity,
  // host facts and digests. Expiry is inclusive: with expires_at_ms 5000, a clock of 4999 passes
  // and 5000 is already expired.
  const AuthorityScope& now = fresh.assertion;
  if (now_ms >= p.expires_at_ms) return std::optional<std::string_view>("proposal_expired_after_reauthentication");
  if (now_ms >= now.expires_at_ms) return std::optional<std::string_view>("authority_expired_after_reauthentication");
  if (now.tenant_id != p.tenant_id || now.actor_id != p.actor_id || now.device_id != p.device_id)
    return std::optional<std::string_view>("initiating_identity_mismatch");
  if (!facts_match) return std::optional<std::string_view>("captured_host_facts_mismatch");
  // Covers what the plain field comparisons above do not: the broker session, the session's times
  // and assertion digest, and the content of the held call. A change in any of them ends in this
  // one reason.
  if (entry.invocation.broker_session_id != p.broker_session_id || *session != p.authority_sha256 ||
      *principal != p.admission_authority_sha256 || *envelope != p.invocation_sha256)
    return std::optional<std::string_view>("initiating_authority_or_invocation_mismatch");
  return std::optional<std::string_view>();
}

}  // namespace

const ApprovalEnvironment& default_approval_environment() {
  // Built once on first use and never deleted, so the returned reference stays valid even for code
  // that runs during static destruction.
  static const auto* env = new ApprovalEnvironment{now_unix_ms, broker::built_in_executors()};
  return *env;
}

// Surrounding white space is ignored, but the word must match exactly: " voice " gives the voice
// kind, while "Voice", an unknown word, an empty text and no confirmation at all give the plain
// card kind. Nothing is refused here.
std::string_view read_owner_confirmation_kind(const std::optional<std::string>& confirmation) {
  const std::string_view word = confirmation ? unicode::trim_white_space(*confirmation) : std::string_view();
  if (word == "always") return "owner_confirmed_card_always";
  if (word == "composer") return "owner_confirmed_composer";
  if (word == "voice") return "owner_confirmed_voice";
  return "owner_confirmed_card";
}

Result<void> append_material_step_up_audit(std::string_view kind, const broker::MaterialProposal& proposal,
                                           std::string_view outcome) {
  auto identity = device_identity::load_device_identity();
  if (!identity) return fail(identity.error());
  // This key comes from the device's seed and the tenant id, not from the session, so auditing
  // works without a fresh authority. It does need a loadable device identity; without one no line
  // is written and the caller gets that error.
  SessionDigestKey key = ledger_privacy_hmac(identity->key_pair.seed, proposal.tenant_id);
  const KeyWipe wipe(key);

  audit::AuditEvent event;
  event.kind = std::string(kind);
  // "agent.step_up.denied" is logged as a warning; "agent.step_up.satisfied" and
  // "agent.step_up.consumed" are logged as info. A new refusal kind must end in "denied" to be
  // logged as a warning.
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
      {"principalSha256", keyed_digest_hex(key, proposal.actor_id)},
      {"deviceSha256", keyed_digest_hex(key, proposal.device_id)},
      {"sessionAuthoritySha256", proposal.authority_sha256},
      {"admissionAuthoritySha256", proposal.admission_authority_sha256},
  };
  if (auto appended = audit::append_audit_event(std::move(event)); !appended) {
    return fail(tool_error_with_message("audit_unavailable", "material step-up audit failed: " + appended.error().code));
  }
  return {};
}

Result<authority::NativeAuthority> acquire_step_up_authority() {
  auto acquired = authority::acquire_native_authority();
  if (!acquired) return fail(tool_error_new(acquired.error().code, acquired.error().message));
  // The bearer is wiped before the assignment, because replacing the object first would leave
  // nothing here through which to reach the old secret. The digest key and the assertion remain,
  // as the later checks need them.
  acquired->bearer.wipe();
  acquired->bearer = SecretString();
  return acquired;
}

Result<Json> execute_material_tool(const broker::PendingProposalEntry& entry,
                                   const authority::NativeAuthority& authority,
                                   const authority::StandingGrantRecord& scope, std::uint64_t now_ms,
                                   const broker::ExecutorLookup& executors) {
  const broker::MaterialProposal& proposal = entry.proposal;
  // The tool is looked up again at execution time, because the catalog decides now whether it
  // exists, is material and may run through generic approval. What was true when the call was held
  // is not relied on.
  const broker::LocalToolDefinition* tool = broker::find_local_tool(proposal.tool_name);
  if (!tool) return fail(tool_error_new("tool_not_found", "material tool disappeared"));
  if (tool->access != broker::ToolAccess::material || !broker::is_step_up_material_tool(proposal.tool_name)) {
    return fail(tool_error_new("approval_scope_denied", "This effect is not available through generic material approval."));
  }

  // The approved call runs in a broker session of its own, with a fresh id, approval reference and
  // nonce. That is why its sequence is 1 and the context below expects 1; the two must change
  // together.
  const std::string session_id = "material-" + random_uuid_text();
  const std::string approval_ref = "step-up-" + random_uuid_text();
  const std::string nonce = "material-" + uuid_simple_text(random_uuid_v4());

  const std::optional<std::string> schema = broker::tool_schema_sha256(proposal.tool_name);
  if (!schema) return fail(tool_error_new("tool_not_found", "schema disappeared"));
  broker::LocalToolInvocation invocation;
  invocation.contract_version = entry.invocation.contract_version;
  invocation.broker_session_id = session_id;
  invocation.turn_id = proposal.turn_id;
  invocation.sequence = 1;
  invocation.tool_name = proposal.tool_name;
  invocation.schema_sha256 = *schema;
  // The arguments are taken unchanged from the held entry, whose envelope digest binding_mismatch
  // has already compared. The schema digest and the capabilities come from the catalog as it
  // stands.
  invocation.args = entry.invocation.args;
  invocation.governance_class = broker::ToolAccess::material;
  invocation.required_capabilities.assign(tool->capabilities.begin(), tool->capabilities.end());
  invocation.approval_ref = approval_ref;
  invocation.nonce = nonce;
  // The lifetime counts from the approval, not from when the call was first held, and the action
  // below carries the same expiry.
  invocation.expires_at_ms = saturating_add(now_ms, broker::kInvocationLifetimeMs);

  broker::BrokerHostContext context;
  context.privacy_key = authority.sessionDigestKey;
  const KeyWipe wipe(context.privacy_key);
  const SessionDigestKey& key = context.privacy_key;
  auto session_digest = broker::serialize_session_assertion(key, authority.assertion);
  if (!session_digest) return fail(session_digest.error());
  // The digest is taken from a copy, since the invocation itself must keep its reference: the
  // dispatch gets it and the approved action is stored under it.
  broker::LocalToolInvocation unreferenced = invocation;
  unreferenced.approval_ref.reset();
  auto envelope_digest = broker::serialize_invocation_envelope(key, unreferenced);
  if (!envelope_digest) return fail(envelope_digest.error());
  auto args_digest = broker::canonical_digest(key, invocation.args);
  if (!args_digest) return fail(args_digest.error());

  // The action describes exactly one call: its fields repeat the invocation's values, and its
  // digests cover the session, the envelope and the arguments. A field changed in the invocation
  // after this point would no longer agree with the action.
  broker::ApprovedMaterialAction action;
  action.session_sha256 = std::move(*session_digest);
  action.envelope_sha256 = std::move(*envelope_digest);
  action.args_sha256 = std::move(*args_digest);
  action.broker_session_id = session_id;
  action.turn_id = invocation.turn_id;
  action.sequence = 1;
  action.tool_name = invocation.tool_name;
  action.schema_sha256 = invocation.schema_sha256;
  action.nonce = nonce;
  action.required_capabilities = invocation.required_capabilities;
  // The owner's confirmation in this application is the only step-up this system performs.
  action.step_up_method = "owner_confirmation";
  action.step_up_at_ms = now_ms;
  action.expires_at_ms = invocation.expires_at_ms;

  // The ledger and the host pin are obtained before the dispatch, so a failure of either ends the
  // call before the tool has run.
  auto ledger = ledger::open_local_tool_ledger();
  if (!ledger) {
    return fail(tool_error_with_message("audit_unavailable", "open durable local tool ledger: " + ledger.error().code));
  }
  auto pin = host_pin::establish_read_only_host_pin(host_pin::compute_host_identity);
  if (!pin) return fail(pin.error());

  context.standing_grant = scope;
  context.session = authority.assertion;
  context.host_pin = std::move(*pin);
  context.ledger = std::move(*ledger);
  context.broker_session_id = session_id;
  context.turn_id = invocation.turn_id;
  context.granted_capabilities = broker::typed_call_capabilities();
  context.expected_sequence = 1;
  // The key must equal invocation.approval_ref, which is what links the invocation to this action.
  // The action is moved, so it must not be read afterwards.
  context.approved_material_actions.emplace(approval_ref, std::move(action));
  context.approved_host_facts = proposal.captured_host_facts;

  auto outcome = broker::dispatch_local_tool(context, invocation, now_ms, executors);
  if (!outcome) return fail(std::move(outcome.error()));
  // The dispatch can succeed without a completed call. Any such outcome is an error here, so
  // "completed" is reported for a finished call alone.
  auto* completed = std::get_if<broker::CompletedToolCall>(&*outcome);
  if (!completed) {
    return fail(tool_error_new("approval_failed", "The consumed exact-action approval did not authorize execution."));
  }
  // Read before the output is moved into the answer below. An output of {"assetId": "a1"} gives
  // "a1"; a numeric assetId, a missing one or an output that is no object gives null.
  Json asset = nullptr;
  if (completed->output.is_object()) {
    const auto it = completed->output.find("assetId");
    if (it != completed->output.end() && it->is_string()) asset = *it;
  }
  return Json{{"status", "completed"},
              {"toolName", completed->tool_name},
              {"output", std::move(completed->output)},
              {"assetId", std::move(asset)},
              {"auditKind", completed->audit_kind},
              {"auditSummary", completed->note},
              {"auditEventId", completed->audit_event_id}};
}

Result<Json> verify_step_up_reauthentication(broker::PendingProposalEntry entry, std::string_view confirmation_kind,
                                             const ApprovalEnvironment& env) {
  const broker::MaterialProposal proposal = entry.proposal;  // for the audit lines that follow
  auto fresh = acquire_step_up_authority();
  if (!fresh) return fail(denied(proposal, fresh.error().code, fresh.error()));
  // Read after the authority has been acquired, so the time that took counts against the
  // proposal's expiry. Reading it earlier could let a proposal through that ran out in the
  // meantime.
  const std::uint64_t now_ms = env.now_ms();

  auto mismatch = binding_mismatch(entry, *fresh, now_ms);
  if (!mismatch) return fail(mismatch.error());
  if (*mismatch) return fail(denied(proposal, **mismatch, binding_invalid()));

  auto scope = authority::resolve_standing_grant(fresh->assertion.tenant_id, now_ms);
  if (!scope) return fail(scope.error());

  // Written before the call runs: when this line cannot be written, the effect does not happen.
  if (auto audited = append_material_step_up_audit("agent.step_up.satisfied", proposal, confirmation_kind); !audited)
    return fail(audited.error());

  auto executed = execute_material_tool(entry, *fresh, *scope, now_ms, env.executors);
  if (!executed) {
    // Copied first because the error is moved in the same call below. Argument order is not fixed,
    // so a view into the error's own code could refer to a string already moved away.
    const std::string code = executed.error().code;
    return fail(denied(proposal, code, std::move(executed.error())));
  }
  if (auto audited = append_material_step_up_audit("agent.step_up.consumed", proposal, "effect_completed"); !audited) {
    // The effect has happened: a plain audit failure would invite the owner to approve it again.
    return fail(tool_error_with_message("effect_outcome_unknown",
                                        "the effect happened but its step-up audit failed: " +
                                            audited.error().code + "; automatic retry is forbidden"));
  }
  return executed;
}

void deny_material_proposal(std::string_view id, std::string_view outcome) {
  std::optional<broker::PendingProposalEntry> removed;
  {
    // The lock covers the removal alone and is released before the audit work. The removed entry
    // is kept, since the audit line needs the proposal after it has left the map.
    auto guard = broker::lock_material_proposals();
    removed = broker::remove_material_proposal(guard, id);
  }
  input_halt::end_approval_prompt();
  broker::record_material_decision(id, broker::MaterialDecisionDenied{});
  if (removed) (void)append_material_step_up_audit("agent.step_up.denied", removed->proposal, outcome);
}

}  // namespace zorvik::approvals
