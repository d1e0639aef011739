// The step-up of a held material call: the audit line of every step-up decision, the fresh
// authority it is taken under, and the re-verification of the held call against it before the
// call runs through the broker's approved road. Used by the held calls' decisions.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/authority/native_authority.h"
#include "core/broker/broker.h"
#include "core/broker/held_calls.h"

namespace zorvik::broker {

// One audit line of a step-up decision on the proposal ("agent.step_up.<...>"), its actor and
// device only as digests keyed by the tenant's ledger privacy key, which is wiped afterwards.
// Fails with the device identity's error, or "audit_unavailable" "material step-up audit
// failed: " and the append's code.
Result<void> append_material_step_up_audit(std::string_view kind, const MaterialProposal& proposal,
                                           std::string_view outcome);

// A fresh native authority whose bearer credential has been wiped: the step-up keeps none.
Result<authority::NativeAuthority> acquire_step_up_authority();

// Takes a fresh authority, re-checks that the call still belongs to the same owner, device,
// session, call and reviewed host facts, audits the decision and runs the call. The entry has
// already left the held calls and never returns to them. A refusal of the binding answers
// "approval_binding_invalid"; an effect that happened but whose "consumed" audit line failed
// answers "effect_outcome_unknown", so that nobody approves the same effect again.
// The approved call runs the tools of `tools`, handed `services`.
Result<CallResult> verify_step_up_reauthentication(const toolkit::ToolTable& tools, const PendingProposalEntry& entry,
                                                   std::string_view confirmation_kind, const ApprovalEnvironment& env,
                                                   const foundation::ProgramServices* services);

}  // namespace zorvik::broker
