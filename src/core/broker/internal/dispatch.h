// The broker's dispatch up to the tool's effect: the gates every call passes (digests, catalogue,
// authority, rotation, envelope, contract, capabilities, arguments, protected paths, standing
// grant, policy record) and the effect admission after them (credential provenance, effect
// lease, material facts and proposals, approved actions, routine bindings, the reservation).
// Used by the typed call entry and the material execution path, which route an admitted call
// to its executor.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/broker/internal/host_facts.h"
#include "core/broker/material_proposal.h"
#include "core/broker/records.h"
#include "core/foundation/outbound_lease.h"
#include "core/ledger/ledger_store.h"
#include "core/toolkit/host_pin.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

// The broker's context for one call: the turn's call context with what the call adds (its host
// pin, the ledger, its granted capabilities and sequence, an approved action).
struct BrokerHostContext {
  std::optional<authority::StandingGrantRecord> standing_grant;  // as verified at turn admission
  std::optional<RequestGrantContext> request_grant;
  std::optional<std::string> owner_source_text;  // the owner's own message
  std::optional<std::string> chat_id;            // the saved chat the request was asked in
  std::uint32_t request_use_offset = 0;
  std::uint32_t request_use_base_sequence = 0;
  foundation::AuthorityScope session;
  toolkit::HostPin host_pin;
  foundation::HeldDigestKey privacy_key;
  ledger::LocalToolLedger ledger;
  std::string broker_session_id;  // the session and turn this context is bound to
  std::string turn_id;
  std::set<std::string> granted_capabilities;
  std::uint32_t expected_sequence = 0;
  std::map<std::string, ApprovedMaterialAction> approved_material_actions;  // by approval reference
  std::optional<toolkit::CapturedFacts> approved_host_facts;
  std::stop_token stop;  // the turn's stop
  // Every tool's spec, as the program joined them; their hooks and runs are the tools' own.
  toolkit::ToolTable tools;
  const foundation::ProgramServices* services = nullptr;  // handed to the call's run
};

// What the gates established about a call that passed them.
struct GatePass {
  const broker::LocalToolDefinition* tool = nullptr;
  broker::GovernanceClass governance;
  // The host facts member starts as the host identity digest; admission replaces it with the
  // digest of whatever facts it binds.
  broker::InvocationDigests digests;
};

// A call reserved in the ledger and cleared to reach its executor.
struct AdmittedEffect {
  GatePass gates;
  std::optional<foundation::OutboundLease> lease;  // none for diagnostic reads
  // What the run receives as its facts: a material call's reviewed facts, or what a routine
  // tool's admission check bound it to.
  std::optional<std::any> facts;
  std::optional<std::filesystem::path> working_folder;  // a tool that runs in a folder it was given
  std::optional<toolkit::RollbackScopeEnvelope> rollback_scope;
  std::chrono::milliseconds effect_budget{1};
};

using AdmissionOutcome = std::variant<AdmittedEffect, MaterialProposal>;

// The ledger's view of the context (digest key, grants, use counters, ledger handle).
broker::DispatchContext ledger_context(const BrokerHostContext& context);

// The gates, in order. A refusal is recorded as "rejected" after the "attempted" record (an
// unknown tool gets both, without catalogue data); when the record cannot be written its error
// is the answer. Refusals coded "invalid_args" carry the schema report as their message.
Result<GatePass> run_dispatch_gates(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                    std::uint64_t now_ms);

// Effect admission of a call that passed the gates: the proposal of a material call without an
// approval reference (recorded "awaiting_approval"), or the reserved call ("intent_persisted").
Result<AdmissionOutcome> admit_effect(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      GatePass gates, std::uint64_t now_ms);

// The last halt check before the executor starts; a lease no longer valid closes the execution
// as failed ("effect_lease_cancelled_before_dispatch") and refuses.
Result<void> check_before_host_effect(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      const AdmittedEffect& admitted, std::uint64_t now_ms);

// The gates, admission and the last halt check, in order.
Result<AdmissionOutcome> dispatch_until_effect(const BrokerHostContext& context,
                                               const broker::LocalToolInvocation& invocation, std::uint64_t now_ms);

}  // namespace zorvik::broker
