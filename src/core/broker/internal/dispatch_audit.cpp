/*
 * Builds the ledger records of a tool call's steps and reserves the call before its effect. The
 * two public appends fill a DispatchStep and hand it to append_step, which builds the record and
 * picks the ledger write; the reservation builds its intent record the same way and gives it to
 * the ledger together with the claims. Records and claims carry digests.binding as their execution
 * id, which ties them to one call. Grant, session and turn ids go in as digests under the session
 * key, so records can be matched or verified only with that same key. The wrappers at the end only
 * reshape errors of writes done elsewhere.
 */
#include "core/broker/internal/dispatch_audit.h"

#include <limits>

#include "base/canonical_json.h"
#include "base/unicode.h"
#include "core/broker/governance.h"
#include "core/ledger/terminal_receipts.h"

namespace zorvik::broker {

using ledger::AdmissionPolicy;
using ledger::ClaimKind;
using ledger::LocalToolAuditOutcome;
using ledger::LocalToolAuditRecord;
using ledger::LocalToolClaim;

namespace {

// None when the array cannot be written (a text that is not well-formed UTF-8).
std::optional<std::string> keyed_array_digest(const foundation::SessionDigestKey& key,
                                              const std::vector<std::string>& items) {
  // The items are digested as one JSON array, not as joined text, so the boundaries between items
  // count: ["a","b"] and ["ab"] give different digests. The order of the items counts too.
  CanonicalJsonWriter w;
  auto bytes = std::move(w.text_array(items)).finish();
  if (!bytes) return std::nullopt;
  return foundation::keyed_digest_hex(key, *bytes);
}

// Returns the id of the event it stored, taken from the record it built, so a caller can refer to
// that step. A failed write keeps the ledger's message but always gets the code
// "audit_unavailable".
Result<std::string> append_step(const DispatchContext& context, const broker::LocalToolInvocation& invocation,
                                const broker::LocalToolDefinition* tool, const broker::InvocationDigests& digests,
                                const DispatchStep& step) {
  const LocalToolAuditRecord record = build_dispatch_audit_record(context, invocation, tool, digests, step);
  // An attempt is always followed by the call's next record (its refusal, its approval wait or
  // its reservation), whose sync makes the attempt durable too.
  auto stored = step.outcome == LocalToolAuditOutcome::attempted ? ledger::record_attempt(context.ledger, record)
                                                                 : record_terminal_receipt(context.ledger, record);
  if (!stored) {
    return fail(
        tool_error_with_message("audit_unavailable", "durable local tool audit failed: " + stored.error().message));
  }
  return record.event_id;
}

// Translates by the ledger's code alone and drops its message. A code with no branch here ends as
// "audit_unavailable", so a new ledger refusal that callers must tell apart needs its own branch.
Error dispatch_refusal(const Error& ledger_error) {
  const std::string& kind = ledger_error.code;
  if (kind == "ledger_rate_limited") return tool_error_new("rate_limited", "local tool rolling rate limit reached");
  if (kind == "ledger_clock_rollback") {
    return tool_error_new("clock_untrusted", "local tool execution is blocked until system time is trustworthy");
  }
  if (kind == "ledger_unresolved_limit") {
    return tool_error_new("execution_backlog_full", "too many local tool executions require terminal receipts");
  }
  if (kind == "ledger_capacity_exceeded") {
    return tool_error_new("local_tool_capacity_exceeded", "local tool audit capacity is exhausted");
  }
  if (kind == "ledger_reconciliation_required") {
    return tool_error_new("material_reconciliation_required", "an earlier material action requires reconciliation");
  }
  return tool_error_new("audit_unavailable", "durable authorization reservation failed");
}

// Appends the failed write's code to the prefix, not its message: a failure coded
// "ledger_rate_limited" under the prefix "persist channel grant use: " reads "persist channel
// grant use: ledger_rate_limited".
Result<void> wrap_failure(Result<void> appended, std::string_view code, std::string_view prefix) {
  if (appended) return appended;
  return fail(tool_error_with_message(std::string(code), std::string(prefix) + appended.error().code));
}

}  // namespace

// An unresolved limit that is absent and one set to 0 both give material_unresolved_limit 0. Only
// requires_reconciliation tells them apart: 0 for the absent limit, 1 for the limit of 0.
AdmissionPolicy admission_policy_of(const broker::LocalToolDefinition& tool) {
  AdmissionPolicy policy;
  policy.requires_reconciliation = tool.unresolved_limit ? 1U : 0U;
  policy.material_unresolved_limit = tool.unresolved_limit.value_or(0);
  policy.rate_window_ms = tool.rate_window_ms;
  policy.rate_limit = tool.rate_limit;
  return policy;
}

// With use_index_base 5 and sequence_base 10, sequence 12 gives 5 + 2 = 7. A sequence below the
// base, such as 9, gives 5, because the unsigned subtraction would otherwise wrap to a huge
// number.
std::uint32_t request_use_index(const DispatchContext& context, std::uint32_t sequence) {
  if (sequence < context.sequence_base) return context.use_index_base;
  // One operand is widened first so the sum is taken in 64 bits; in 32 bits it would wrap before
  // the limit check could see it.
  const std::uint64_t sum = static_cast<std::uint64_t>(context.use_index_base) + (sequence - context.sequence_base);
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Works for known and unknown tools alike: with a catalogue entry, the class and audit kind come
// from the entry; without one, the class is what the invocation states and the kind is a general
// one. The caller must have computed the digests already, since they supply the execution id and
// most of the digest fields.
LocalToolAuditRecord build_dispatch_audit_record(const DispatchContext& context,
                                                 const broker::LocalToolInvocation& invocation,
                                                 const broker::LocalToolDefinition* tool,
                                                 const broker::InvocationDigests& digests, const DispatchStep& step) {
  const foundation::SessionDigestKey& key = context.session_digest_key;
  LocalToolAuditRecord r;
  // Cut once and used both in the event id and in the record below, so the two agree. The summary
  // code is not cut.
  const std::string error_kind = step.error_kind ? std::string(unicode::take_scalars(*step.error_kind, 64)) : "";
  r.event_id = new_audit_event_id(digests.binding, step.outcome, step.occurred_at_ms, error_kind, step.summary_code);
  r.execution_id = digests.binding;
  r.authority_sha256 = digests.session;
  r.admission_authority_sha256 = digests.principal;
  r.invocation_sha256 = digests.envelope;
  r.args_sha256 = digests.args;
  r.approval_sha256 = digests.approval;
  // An empty digest leaves the field unset instead of storing an empty text as if it were an
  // identity.
  if (!digests.host_facts.empty()) r.host_identity_sha256 = digests.host_facts;
  r.broker_session_sha256 = foundation::keyed_digest_hex(key, invocation.broker_session_id);
  r.turn_sha256 = foundation::keyed_digest_hex(key, invocation.turn_id);
  r.sequence = invocation.sequence;
  // The name and schema digest are the invocation's own texts, which need not match any catalogue
  // entry, so their length is capped before they are stored.
  r.tool_name = std::string(unicode::take_scalars(invocation.tool_name, 128));
  r.schema_sha256 = std::string(unicode::take_scalars(invocation.schema_sha256, 64));
  r.governance_class = broker::effect_class_word(tool ? tool->access : invocation.governance_class);
  r.audit_kind = tool ? std::string(tool->audit_event) : "agent.tool.dispatch";
  r.policy_action = std::string(broker::governance_class_of_tool(invocation.tool_name).word);
  r.outcome = step.outcome;
  r.occurred_at_ms = step.occurred_at_ms;
  r.summary_code = step.summary_code;
  r.output_sha256 = step.output_sha256;
  // Tests the step's optional, not the local text, which is empty both for no error and for an
  // empty error kind.
  if (step.error_kind) r.error_kind = error_kind;
  if (context.standing_grant) {
    r.authorization_basis = context.standing_grant->basis;
    r.standing_grant_sha256 = foundation::keyed_digest_hex(key, context.standing_grant->grant_id);
  }
  if (const auto& grant = context.request_grant) {
    r.request_grant_sha256 = foundation::keyed_digest_hex(key, grant->request_grant_id);
    r.request_ingress = grant->ingress;
    r.request_scope_sha256 = keyed_array_digest(key, grant->allowed_effect_scopes);
    r.request_targets_sha256 = keyed_array_digest(key, grant->authorized_targets);
    r.request_expires_at_ms = grant->expires_at_ms;
    r.request_use_limit = grant->use_limit;
    r.request_use_index = request_use_index(context, invocation.sequence);
  }
  // The integrity digest is taken over the record as filled so far. A field assigned after it
  // would not match what was digested, so new fields belong above this line.
  r.version = 1;
  // Texts that are not well-formed UTF-8 cannot come from the dispatch; the empty digest
  // then fails validation instead of storing an unverifiable record.
  r.integrity_sha256 = audit_record_integrity(key, r).value_or("");
  return r;
}

// Leaves the error kind and output digest unset. A summary code that is present but empty still
// wins over event_kind.
Result<std::string> append_dispatch_audit(const DispatchContext& context, const broker::LocalToolInvocation& invocation,
                                          const broker::LocalToolDefinition* tool,
                                          const broker::InvocationDigests& digests, LocalToolAuditOutcome outcome,
                                          std::uint64_t now_ms, const std::optional<std::string>& summary_code,
                                          std::string_view event_kind) {
  DispatchStep step;
  step.outcome = outcome;
  step.occurred_at_ms = now_ms;
  step.summary_code = summary_code ? *summary_code : std::string(event_kind);
  return append_step(context, invocation, tool, digests, step);
}

// The code is stored twice: whole as the summary code, and as the error kind, where the record
// builder keeps at most 64 scalars.
Result<std::string> append_rejected_dispatch_audit(const DispatchContext& context,
                                                   const broker::LocalToolInvocation& invocation,
                                                   const broker::LocalToolDefinition* tool,
                                                   const broker::InvocationDigests& digests, std::uint64_t now_ms,
                                                   std::string_view refusal_code) {
  DispatchStep step;
  step.outcome = LocalToolAuditOutcome::rejected;
  step.occurred_at_ms = now_ms;
  step.error_kind = std::string(refusal_code);
  step.summary_code = std::string(refusal_code);
  return append_step(context, invocation, tool, digests, step);
}

// Claims store keyed digests of the texts that identify a use of the call's authority. Two calls
// clash on a claim when these texts agree, so the parts joined for each kind decide how far it
// reaches; adding or dropping a part changes that reach.
std::vector<LocalToolClaim> build_dispatch_claims(const DispatchContext& context,
                                                  const broker::LocalToolInvocation& invocation,
                                                  const broker::InvocationDigests& digests, std::uint64_t now_ms) {
  const foundation::SessionDigestKey& key = context.session_digest_key;
  // Checks before adding, so a time near the 64-bit maximum saturates instead of wrapping to a
  // retention end in the past.
  const std::uint64_t retain = now_ms > std::numeric_limits<std::uint64_t>::max() - ledger::kClaimRetentionMs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now_ms + ledger::kClaimRetentionMs;
  auto claim = [&](ClaimKind kind, const std::string& text) {
    LocalToolClaim c;
    c.kind = kind;
    c.claim_sha256 = foundation::keyed_digest_hex(key, text);
    c.execution_id = digests.binding;
    c.invocation_sha256 = digests.envelope;
    c.created_at_ms = now_ms;
    c.retain_until_ms = retain;
    return c;
  };
  std::vector<LocalToolClaim> claims;
  const std::string& authority = digests.session;
  const LocalToolDefinition* tool = find_local_tool(invocation.tool_name);
  // A tool that does not spend the request grant makes no use claim, even when the call runs under
  // such a grant.
  if (tool && tool->traits.spends_request_grant && context.request_grant) {
    const auto& grant = *context.request_grant;
    // The index is part of the text, so each use of a grant has its own claim, while calls that
    // map to the same index share one.
    LocalToolClaim use = claim(
        ClaimKind::request_grant_use,
        unicode::join_lines({grant.request_grant_id, std::to_string(request_use_index(context, invocation.sequence))}));
    // Every grant of one lineage counts against the same budget.
    use.budget_sha256 = foundation::keyed_digest_hex(key, grant.root_grant_id);
    use.budget_limit = grant.use_limit;
    claims.push_back(std::move(use));
  }
  if (invocation.approval_ref) {
    // Neither session nor turn is joined in, so one approval reference gives the same claim
    // wherever it is presented under this authority.
    claims.push_back(claim(ClaimKind::approval, unicode::join_lines({authority, *invocation.approval_ref})));
  }
  // The turn is part of this text, so the same sequence number in another turn is a different
  // claim.
  claims.push_back(
      claim(ClaimKind::sequence, unicode::join_lines({authority, invocation.broker_session_id, invocation.turn_id,
                                                      std::to_string(invocation.sequence)})));
  // The turn is left out here, unlike in the sequence claim: a nonce repeated in a later turn of
  // the same session gives the same digest.
  claims.push_back(
      claim(ClaimKind::nonce, unicode::join_lines({authority, invocation.broker_session_id, invocation.nonce})));
  return claims;
}

// Claims and intent go to the ledger in one call, so a success needs no further write here. Other
// outcomes set a refusal that is recorded at the end, apart from the integrity failure, which
// returns at once.
Result<void> reserve_dispatch_authorization(const DispatchContext& context,
                                            const broker::LocalToolInvocation& invocation,
                                            const broker::LocalToolDefinition& tool,
                                            const broker::InvocationDigests& digests, std::uint64_t now_ms) {
  const std::vector<LocalToolClaim> claims = build_dispatch_claims(context, invocation, digests, now_ms);
  DispatchStep step;
  step.outcome = LocalToolAuditOutcome::intent_persisted;
  step.occurred_at_ms = now_ms;
  step.summary_code = "dispatch_authorized";
  const LocalToolAuditRecord intent = build_dispatch_audit_record(context, invocation, &tool, digests, step);
  auto outcome = reserve_local_tool_execution(context.ledger, claims, intent, admission_policy_of(tool));

  std::optional<Error> refusal;
  if (!outcome) {
    refusal = dispatch_refusal(outcome.error());
  } else if (std::holds_alternative<ledger::Reserved>(*outcome)) {
    return {};
  } else if (std::holds_alternative<ledger::InDoubt>(*outcome)) {
    refusal = tool_error_new("execution_in_doubt", "local tool intent exists without a terminal receipt");
  } else {
    const LocalToolAuditRecord& earlier = std::get<ledger::Replay>(*outcome).terminal;
    // The earlier receipt is verified before its outcome is read, because that outcome chooses
    // between "material_outcome_unknown" and "replay_detected" below.
    if (!audit_record_integrity_matches(context.session_digest_key, earlier)) {
      return fail(tool_error_new("audit_integrity_failed", "durable local tool receipt failed integrity verification"));
    }
    // An indeterminate receipt must not be answered as a plain replay: the earlier effect may or
    // may not have happened, and the caller has to learn that it needs reconciliation.
    refusal = earlier.outcome == LocalToolAuditOutcome::indeterminate
                  ? tool_error_new("material_outcome_unknown",
                                   "the prior material action remains indeterminate and requires reconciliation")
                  : tool_error_new("replay_detected", "local tool invocation already has a terminal receipt");
  }
  // Recorded before the refusal is returned. If this write fails, its "audit_unavailable" error is
  // returned in place of the refusal.
  ZORVIK_TRY(append_rejected_dispatch_audit(context, invocation, &tool, digests, now_ms, refusal->code));
  return fail(std::move(*refusal));
}

Result<void> persist_git_push_facts_error(Result<void> appended) {
  return wrap_failure(std::move(appended), "audit_unavailable", "persist captured Git push facts: ");
}

Result<void> request_grant_consumption_audit_error(Result<void> appended) {
  return wrap_failure(std::move(appended), "audit_unavailable", "request-grant consumption audit failed: ");
}

// For a material tool the original code survives only inside the message; callers that branch on
// the code see the unknown outcome.
Result<void> material_receipt_failure(Result<void> appended, broker::ToolEffectClass effect_class) {
  if (effect_class != broker::ToolEffectClass::material) return appended;
  return wrap_failure(std::move(appended), "material_outcome_unknown",
                      "material action may have completed but its durable receipt failed: ");
}

// Unlike the wrappers built on wrap_failure, this one carries the failed reservation's message,
// without a prefix, and drops its code.
Result<void> channel_reservation_error(Result<void> reserved) {
  if (reserved) return reserved;
  return fail(tool_error_with_message("audit_unavailable", reserved.error().message));
}

Result<void> channel_grant_use_error(Result<void> appended) {
  return wrap_failure(std::move(appended), "audit_unavailable", "persist channel grant use: ");
}

}  // namespace zorvik::broker
