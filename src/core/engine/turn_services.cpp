// The broker services of the turn loop: the typed call entry, the pending proposal look-up and
// the owner's decisions on held material calls.
#include "core/engine/turn_entry.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "core/approvals/auto_approvals.h"
#include "core/approvals/step_up.h"
#include "core/broker/pending_proposals.h"
#include "core/engine/tool_outcomes.h"
#include "core/broker/typed_call.h"

namespace zorvik::engine {

namespace {

// A held call the owner approved ran as {status, toolName, output, auditKind, auditEventId, ...}.
HeldCallOutcome executed_outcome(const Json& result) {
  HeldCallOutcome outcome;
  outcome.kind = HeldCallOutcome::Kind::executed;
  auto text = [&](const char* key) {
    const auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  outcome.success.tool_name = text("toolName");
  const auto output = result.find("output");
  outcome.success.output = output != result.end() ? *output : Json(nullptr);
  outcome.success.output_digest = json_value_sha256(outcome.success.output);
  outcome.success.audit_kind = text("auditKind");
  outcome.success.audit_event_id = text("auditEventId");
  return outcome;
}

HeldCallOutcome decision_outcome(const broker::MaterialDecision& decision) {
  if (const auto* executed = std::get_if<broker::MaterialDecisionExecuted>(&decision))
    return executed_outcome(executed->output);
  if (const auto* failed = std::get_if<broker::MaterialDecisionFailed>(&decision))
    return HeldCallOutcome{HeldCallOutcome::Kind::failed, {}, failed->error};
  return HeldCallOutcome{HeldCallOutcome::Kind::denied, {}, {}};
}

// The standing auto-approval of a held call: the proposal leaves the map, the approval is asked
// again (the owner may have revoked it meanwhile, and then the proposal goes back) and the call
// runs after a fresh re-verification, with no challenge and no approval prompt.
HeldCallOutcome run_auto_approved_call(std::string_view proposal_id, std::string_view) {
  std::optional<broker::PendingProposalEntry> entry;
  {
    auto guard = broker::lock_material_proposals();
    entry = broker::remove_material_proposal(guard, proposal_id);
  }
  if (!entry) {
    return HeldCallOutcome{HeldCallOutcome::Kind::failed, {},
                           Error{"approval_not_found", "That material proposal is missing, consumed, or expired."}};
  }
  if (!approvals::lookup_auto_approval(entry->proposal.tool_name)) {
    auto guard = broker::lock_material_proposals();
    guard.map().insert_or_assign(std::string(proposal_id), std::move(*entry));
    return HeldCallOutcome{HeldCallOutcome::Kind::failed, {},
                           Error{"approval_required", "no standing auto-approval for this tool"}};
  }
  auto ran = approvals::verify_step_up_reauthentication(std::move(*entry), approvals::kStandingAutoApproval);
  if (!ran) return HeldCallOutcome{HeldCallOutcome::Kind::failed, {}, ran.error()};
  return executed_outcome(*ran);
}

Result<ToolCallSuccess> execute_planned_call(const DispatchedCall& call) {
  const TurnAuthority& authority = call.authority;
  broker::TypedToolCall typed;
  typed.session = authority.scope;
  typed.privacy_key = authority.privacy_key;
  typed.standing_grant = authority.standing_grant;
  if (authority.request_grant) {
    const authority::VerifiedRequestGrant& verified = *authority.request_grant;
    typed.request_grant = broker::RequestGrantContext{verified.grant, verified.owner_principal,
                                                        authority.binding_generation.value_or(std::string()),
                                                        verified.grant.sourceMessageSha256, verified.grant.jobId};
  }
  typed.owner_source_text = call.owner_message;
  typed.request_use_offset = call.use_offset;
  typed.request_use_base_sequence = call.calls_at_renewal;
  // The turn is its own broker session: a held call is found again by the turn id.
  typed.broker_session_id = std::string(call.turn_id);
  typed.turn_id = std::string(call.turn_id);
  typed.sequence = call.sequence;
  typed.tool_name = std::string(call.tool);
  typed.args = call.args;
  auto result = broker::execute_typed_tool_call(std::move(typed));
  if (!result) return fail(result.error());
  return ToolCallSuccess{result->tool_name, std::move(result->output), result->output_digest, result->audit_kind,
                         result->note, result->audit_event_id};
}

}  // namespace

std::optional<HeldProposal> find_pending_material_proposal(std::string_view broker_session_id, std::uint32_t sequence) {
  const std::uint64_t now = now_unix_ms();  // taken before the lock
  auto guard = broker::lock_material_proposals();
  broker::purge_expired_proposals(guard, now);
  for (const auto& [id, entry] : guard.map()) {
    if (entry.invocation.broker_session_id == broker_session_id && entry.proposal.sequence == sequence)
      return HeldProposal{id, entry.invocation};
  }
  return std::nullopt;
}

TurnLoopServices broker_turn_services() {
  TurnLoopServices services;
  services.execute_tool = execute_planned_call;
  services.find_pending_proposal = find_pending_material_proposal;
  services.tool_auto_approved = [](std::string_view tool) { return approvals::lookup_auto_approval(tool); };
  services.run_auto_approved = run_auto_approved_call;
  services.await_decision = [](std::string_view id, runtime::Clock::time_point deadline, std::stop_token stop) {
    broker::AwaitedDecision awaited = broker::await_material_decision(id, deadline, stop);
    HeldCallWait wait;
    wait.timed_out = awaited.timed_out;
    if (awaited.decision) wait.outcome = decision_outcome(*awaited.decision);
    return wait;
  };
  services.deny_proposal = [](std::string_view id, std::string_view reason) {
    approvals::deny_material_proposal(id, reason);
  };
  // Every wait ends here, after any denial it posted: the decision slot goes with it.
  services.release_waiter = [](std::string_view id) {
    release_step_up_waiter(id);
    broker::forget_material_decision(id);
  };
  services.now_ms = now_unix_ms;
  services.steady_now = [] { return runtime::Clock::now(); };
  return services;
}

}  // namespace zorvik::engine
