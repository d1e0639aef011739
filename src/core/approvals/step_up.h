// The owner's step-up on a held material call: the audit line of every step-up decision, the
// fresh authority it is taken under, the re-verification of the held proposal against it, the
// approved call run through the broker's entry, and the withdrawal of a proposal. Used by the approval commands and by
// the turn loop's auto-approval and wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/native_authority.h"
#include "core/authority/owner_confirmation.h"
#include "core/authority/standing_grant.h"
#include "core/broker/broker.h"
#include "core/broker/pending_proposals.h"
#include "core/broker/tool_routing.h"

namespace zorvik::approvals {

// What the approval road reads from outside: the wall clock (Unix ms) and the executors an
// admitted call is routed to. Tests put a short clock or played executors in their place.
struct ApprovalEnvironment {
  std::function<std::uint64_t()> now_ms;
  broker::ExecutorLookup executors;
};
const ApprovalEnvironment& default_approval_environment();

// Confirmation kinds: the owner's card, composer, "always" or voice confirmation (read by the
// authority area's reader, which the authored-tool review shares), and the standing auto-approval.
using authority::read_owner_confirmation_kind;
inline constexpr std::string_view kStandingAutoApproval = "owner_standing_auto_approval";

// The key of a proposal's approval prompt in the input latch: only its own review opens and
// closes it.
std::string material_approval_prompt_key(std::string_view proposal_id);

// One audit line of a step-up decision on the proposal ("agent.step_up.<...>"), its actor and
// device only as digests keyed by the tenant's ledger privacy key, which is wiped afterwards.
// Fails with the device identity's error, or "audit_unavailable" "material step-up audit
// failed: " and the append's code.
Result<void> append_material_step_up_audit(std::string_view kind, const broker::MaterialProposal& proposal,
                                           std::string_view outcome);

// A fresh native authority whose bearer credential has been wiped: the step-up keeps none.
Result<authority::NativeAuthority> acquire_step_up_authority();

// Takes a fresh authority, re-checks that the proposal still belongs to the same owner, device,
// session, call and reviewed host facts, audits the decision and runs the call. The entry has
// already left the pending map and never returns to it. A refusal of the binding answers
// "approval_binding_invalid"; an effect that happened but whose "consumed" audit line failed
// answers "effect_outcome_unknown", so that nobody approves the same effect again.
Result<broker::CallResult> verify_step_up_reauthentication(
    broker::PendingProposalEntry entry, std::string_view confirmation_kind,
    const ApprovalEnvironment& env = default_approval_environment());

// Withdraws the proposal: removes it, closes the approval prompt, posts the denial for whoever
// waits on the id (also when nothing was held), and audits it when a proposal was removed. It
// cannot fail: a failed audit line is dropped.
void deny_material_proposal(std::string_view id, std::string_view outcome);

}  // namespace zorvik::approvals
