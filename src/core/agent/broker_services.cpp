#include "core/agent/broker_services.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "core/agent/sub_agents.h"
#include "core/approvals/auto_approvals.h"
#include "core/approvals/step_up.h"
#include "core/broker/broker.h"
#include "core/broker/pending_proposals.h"
#include "core/engine/tool_outcomes.h"
#include "core/memory/personal_digest.h"
#include "core/setup/tools.h"
#include "core/skills/listing.h"

namespace zorvik::agent {

using engine::HeldCallOutcome;
using engine::HeldCallWait;
using engine::TurnLoopServices;

namespace {

// A held call the owner approved ran through the broker's entry; the turn takes its result as it is.
HeldCallOutcome executed_outcome(broker::CallResult result) {
  HeldCallOutcome outcome;
  outcome.kind = HeldCallOutcome::Kind::executed;
  outcome.success = std::move(result);
  return outcome;
}

HeldCallOutcome decision_outcome(const broker::MaterialDecision& decision) {
  if (const auto* executed = std::get_if<broker::MaterialDecisionExecuted>(&decision))
    return executed_outcome(executed->result);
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
    return HeldCallOutcome{HeldCallOutcome::Kind::failed,
                           {},
                           Error{"approval_not_found", "That material proposal is missing, consumed, or expired."}};
  }
  if (!approvals::lookup_auto_approval(entry->proposal.tool_name)) {
    auto guard = broker::lock_material_proposals();
    guard.map().insert_or_assign(std::string(proposal_id), std::move(*entry));
    return HeldCallOutcome{
        HeldCallOutcome::Kind::failed, {}, Error{"approval_required", "no standing auto-approval for this tool"}};
  }
  auto ran = approvals::verify_step_up_reauthentication(std::move(*entry), approvals::kStandingAutoApproval);
  if (!ran) return HeldCallOutcome{HeldCallOutcome::Kind::failed, {}, ran.error()};
  return executed_outcome(std::move(*ran));
}

Result<broker::CallOutcome> execute_planned_call(const engine::DispatchedCall& call) {
  return broker::run_planned_call(call.context, call.sequence, call.tool, call.args, program_executors());
}

}  // namespace

const broker::ExecutorLookup& program_executors() {
  static const broker::ExecutorLookup lookup =
      broker::join_executors({broker::broker_executors(), setup::setup_executors(), agent_executors()});
  return lookup;
}

TurnLoopServices broker_turn_services() {
  // Every model call's instructions end with the saved skills and authored tools, newest first.
  memory::install_self_extension_listing(
      [](std::string_view kind) -> Result<std::vector<memory::SelfExtensionHeadline>> {
        auto entries = skills::list_self_healing_entries(std::string(kind));
        if (!entries) return fail(entries.error());
        std::vector<memory::SelfExtensionHeadline> headlines;
        headlines.reserve(entries->size());
        for (auto& entry : *entries) headlines.push_back({std::move(entry.name), std::move(entry.headline)});
        return headlines;
      });
  TurnLoopServices services;
  services.execute_tool = execute_planned_call;
  services.tool_auto_approved = [](std::string_view tool) { return approvals::lookup_auto_approval(tool); };
  services.run_auto_approved = run_auto_approved_call;
  services.await_decision = [](std::string_view id, platform::Clock::time_point deadline, std::stop_token stop) {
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
    engine::release_step_up_waiter(id);
    broker::forget_material_decision(id);
  };
  services.now_ms = now_unix_ms;
  services.steady_now = [] { return platform::Clock::now(); };
  return services;
}

}  // namespace zorvik::agent
