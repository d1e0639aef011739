// The broker's side of the ledger: the audit record of one step of one tool call, the
// durable appends of attempted, awaiting, rejected and closing steps, the reservation of a
// dispatch with its claims, and the small wrappers for failed audit writes. Used by the
// broker's dispatch, with its invocation, its digests and the tool's catalogue entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/broker/catalog.h"
#include "core/broker/records.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_store.h"
#include "core/ledger/reservation.h"

namespace zorvik::broker {

struct StandingGrantFacts {
  std::string grant_id;
  std::string basis;  // "explicit_full_control" or "legacy_install_grant"
};

struct RequestGrantFacts {
  std::string request_grant_id;
  std::string root_grant_id;  // names the lineage's aggregate use budget
  std::string ingress;        // a RequestIngress word
  std::vector<std::string> allowed_effect_scopes;
  std::vector<std::string> authorized_targets;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t use_limit = 0;
};

// The authority a call runs under, as far as its records need it (the grants' own records
// belong to the owner authority; these are the members the ledger reads).
struct DispatchContext {
  foundation::HeldDigestKey session_digest_key;
  std::optional<StandingGrantFacts> standing_grant;
  std::optional<RequestGrantFacts> request_grant;
  std::uint32_t use_index_base = 0;
  std::uint32_t sequence_base = 0;
  ledger::LocalToolLedger ledger;
};

struct DispatchStep {
  ledger::LocalToolAuditOutcome outcome = ledger::LocalToolAuditOutcome::attempted;
  std::uint64_t occurred_at_ms = 0;
  std::optional<std::string> output_sha256;
  std::optional<std::string> error_kind;
  std::string summary_code;
};

// The finished record with its integrity digest; `tool` is none for a tool the catalogue
// does not hold. policyAction is the governance class word of the tool's name.
ledger::LocalToolAuditRecord build_dispatch_audit_record(const DispatchContext& context,
                                                         const broker::LocalToolInvocation& invocation,
                                                         const broker::LocalToolDefinition* tool,
                                                         const broker::InvocationDigests& digests,
                                                         const DispatchStep& step);

// Stores one step; the event id, or {"audit_unavailable", "durable local tool audit failed: "
// + the ledger's text}. The summary code is `summary_code` when given, else `event_kind`.
Result<std::string> append_dispatch_audit(const DispatchContext& context, const broker::LocalToolInvocation& invocation,
                                          const broker::LocalToolDefinition* tool,
                                          const broker::InvocationDigests& digests,
                                          ledger::LocalToolAuditOutcome outcome, std::uint64_t now_ms,
                                          const std::optional<std::string>& summary_code, std::string_view event_kind);
// A refusal of the dispatch: outcome rejected, kind "dispatch_rejected", the refusal's code as
// summary code and error kind.
Result<std::string> append_rejected_dispatch_audit(const DispatchContext& context,
                                                   const broker::LocalToolInvocation& invocation,
                                                   const broker::LocalToolDefinition* tool,
                                                   const broker::InvocationDigests& digests, std::uint64_t now_ms,
                                                   std::string_view refusal_code);

// Reserves the call: claims (request_grant_use for a tool that spends the request grant, approval,
// sequence, nonce), the "dispatch_authorized" intent, the ledger's checks. Refusals come back
// in the dispatch's own codes ("replay_detected", "execution_in_doubt", "rate_limited",
// "execution_backlog_full", ...), each recorded as a rejected step first, except a replayed
// receipt that fails its integrity check ("audit_integrity_failed").
Result<void> reserve_dispatch_authorization(const DispatchContext& context,
                                            const broker::LocalToolInvocation& invocation,
                                            const broker::LocalToolDefinition& tool,
                                            const broker::InvocationDigests& digests, std::uint64_t now_ms);

// The claims the reservation makes for a call, in their order.
std::vector<ledger::LocalToolClaim> build_dispatch_claims(const DispatchContext& context,
                                                          const broker::LocalToolInvocation& invocation,
                                                          const broker::InvocationDigests& digests,
                                                          std::uint64_t now_ms);

// The tool's admission numbers as its catalogue entry gives them: an unresolved limit sets the
// reconciliation bit.
ledger::AdmissionPolicy admission_policy_of(const broker::LocalToolDefinition& tool);

// requestUseIndex: use_index_base + (sequence - sequence_base), saturating at 2^32 - 1.
std::uint32_t request_use_index(const DispatchContext& context, std::uint32_t sequence);

// Wrappers of failed audit writes: each passes a success through and turns a failure into
// the error named (the failed write's code is appended to the message).
Result<void> persist_git_push_facts_error(Result<void> appended);
Result<void> request_grant_consumption_audit_error(Result<void> appended);
// Only for a material tool: its effect may have happened, so the failure is
// "material_outcome_unknown"; other tools pass the failure on unchanged.
Result<void> material_receipt_failure(Result<void> appended, broker::ToolEffectClass effect_class);
Result<void> channel_reservation_error(Result<void> reserved);
Result<void> channel_grant_use_error(Result<void> appended);

}  // namespace zorvik::broker
