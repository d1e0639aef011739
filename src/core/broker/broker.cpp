#include "core/broker/broker.h"

#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/saturating.h"
#include "base/uuid.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/broker/held_calls.h"
#include "core/broker/internal/local_dispatch.h"
#include "core/broker/internal/typed_call.h"
#include "core/ledger/ledger_store.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::broker {

namespace {

std::string approval_message(const MaterialProposal& proposal) {
  return proposal.tool_name + " requires exact-action step-up before execution: " + proposal.summary +
         ". No side effect occurred. Proposal id: " + proposal.proposal_id;
}

// The ledger and the host pin every call opens for itself.
Result<void> open_ledger_and_pin(BrokerHostContext& host) {
  auto ledger = ledger::open_local_tool_ledger();
  if (!ledger) {
    return fail(tool_error_with_message("audit_unavailable", "open durable local tool ledger: " + ledger.error().code));
  }
  auto pin = ZORVIK_TRY(toolkit::establish_read_only_host_pin(toolkit::compute_host_identity));
  host.ledger = std::move(*ledger);
  host.host_pin = std::move(pin);
  return {};
}

}  // namespace

Broker::Broker(toolkit::ToolTable tools, const foundation::ProgramServices* services)
    : tools_(std::move(tools)), services_(services), held_(std::make_unique<HeldCalls>(*this)) {}

Broker::~Broker() = default;

Broker* broker_of(const foundation::ProgramServices* services) {
  if (!services) return nullptr;
  Broker* const* broker = std::any_cast<Broker*>(&services->broker);
  return broker ? *broker : nullptr;
}

toolkit::ToolTable Broker::tools() const {
  const std::lock_guard lock(mutex_);
  return tools_;
}

Result<void> check_tool_table(const toolkit::ToolTable& tools, std::span<const std::string_view> not_built) {
  std::vector<std::string_view> names;
  for (const LocalToolDefinition& tool : local_tool_catalog()) names.push_back(tool.name);
  const auto matched = toolkit::tool_table_matches(tools, names, not_built);
  std::string message = matched ? std::string() : matched.error().message;
  for (const LocalToolDefinition& tool : local_tool_catalog()) {
    const toolkit::ToolSpec* spec = tools.find(tool.name);
    if (!spec) continue;
    const auto missing = [&](std::string_view hook) {
      if (!message.empty()) message += "; ";
      message += std::string(tool.name) + " has no " + std::string(hook) + " its catalogue entry calls for";
    };
    if (!spec->run) missing("run");
    if (tool.traits.material_capture && !spec->capture_material) missing("material capture");
    if (tool.traits.admission_check && !spec->admit) missing("admission check");
    if (tool.traits.foreground_surface && !spec->before_effect) missing("check of the window in front");
    if (tool.traits.rollback_scope && !spec->roll_back) missing("undo");
  }
  if (message.empty()) return {};
  return fail(tool_error_with_message("tool_table_mismatch", std::move(message)));
}

Result<CallOutcome> run_planned_call(const Broker& broker, const CallContext& context, std::uint32_t sequence,
                                     std::string_view tool_name, const Json& args) {
  const std::uint64_t now_ms = now_unix_ms();

  BrokerHostContext host;
  if (auto opened = open_ledger_and_pin(host); !opened) return fail(typed_call_error(opened.error()));
  host.standing_grant = context.standing_grant;
  host.request_grant = context.request_grant;
  host.owner_source_text = context.owner_source_text;
  host.chat_id = context.chat_id;
  host.request_use_offset = context.request_use_offset;
  host.request_use_base_sequence = context.request_use_base_sequence;
  host.session = context.scope;
  host.privacy_key = context.privacy_key;
  host.broker_session_id = context.broker_session_id;
  host.turn_id = context.turn_id;
  host.stop = context.stop;
  host.granted_capabilities = typed_call_capabilities();
  host.expected_sequence = sequence;
  host.tools = broker.tools();
  host.services = broker.services();

  auto invocation = build_typed_invocation(context.broker_session_id, context.turn_id, sequence, std::string(tool_name),
                                           args, now_ms);
  if (!invocation) return fail(typed_call_error(invocation.error()));

  auto outcome = dispatch_local_tool(host, *invocation, now_ms);
  if (!outcome) return fail(typed_call_error(outcome.error()));

  if (auto* proposal = std::get_if<MaterialProposal>(&*outcome)) {
    broker.held_calls().hold(*proposal, *invocation, now_ms);
    return CallOutcome{HeldCall{proposal->proposal_id, std::move(*invocation), approval_message(*proposal)}};
  }
  auto& completed = std::get<CallResult>(*outcome);
  auto text = json_text_strict(completed.output);
  if (!text) return fail(typed_call_error(tool_error_with_message("serialization_failed", text.error().message)));
  completed.output_digest = sha256_hex_text(*text);
  return CallOutcome{std::move(completed)};
}

Result<CallResult> run_approved_call(const toolkit::ToolTable& tools, const PendingProposalEntry& entry,
                                     const foundation::AuthorityScope& scope,
                                     const foundation::SessionDigestKey& privacy_key,
                                     const authority::StandingGrantRecord& standing_grant, std::uint64_t now_ms,
                                     const foundation::ProgramServices* services) {
  const MaterialProposal& proposal = entry.proposal;
  const LocalToolDefinition* tool = find_local_tool(proposal.tool_name);
  if (!tool) return fail(tool_error_new("tool_not_found", "material tool disappeared"));
  if (tool->access != ToolAccess::material || !is_step_up_material_tool(proposal.tool_name)) {
    return fail(
        tool_error_new("approval_scope_denied", "This effect is not available through generic material approval."));
  }

  const std::string session_id = "material-" + random_uuid_text();
  const std::string approval_ref = "step-up-" + random_uuid_text();
  const std::string nonce = "material-" + uuid_simple_text(random_uuid_v4());

  const std::optional<std::string> schema = tool_schema_sha256(proposal.tool_name);
  if (!schema) return fail(tool_error_new("tool_not_found", "schema disappeared"));
  LocalToolInvocation invocation;
  invocation.contract_version = entry.invocation.contract_version;
  invocation.broker_session_id = session_id;
  invocation.turn_id = proposal.turn_id;
  invocation.sequence = 1;
  invocation.tool_name = proposal.tool_name;
  invocation.schema_sha256 = *schema;
  invocation.args = entry.invocation.args;
  invocation.governance_class = ToolAccess::material;
  invocation.required_capabilities.assign(tool->capabilities.begin(), tool->capabilities.end());
  invocation.approval_ref = approval_ref;
  invocation.nonce = nonce;
  invocation.expires_at_ms = saturating_add(now_ms, kInvocationLifetimeMs);

  BrokerHostContext host;
  host.privacy_key = privacy_key;  // wiped with `host`
  const foundation::SessionDigestKey& key = host.privacy_key;
  auto session_digest = ZORVIK_TRY(serialize_session_assertion(key, scope));
  LocalToolInvocation unreferenced = invocation;
  unreferenced.approval_ref.reset();
  auto envelope_digest = ZORVIK_TRY(serialize_invocation_envelope(key, unreferenced));
  auto args_digest = ZORVIK_TRY(canonical_digest(key, invocation.args));

  ApprovedMaterialAction action;
  action.session_sha256 = std::move(session_digest);
  action.envelope_sha256 = std::move(envelope_digest);
  action.args_sha256 = std::move(args_digest);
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

  ZORVIK_TRY(open_ledger_and_pin(host));
  host.standing_grant = standing_grant;
  host.session = scope;
  host.broker_session_id = session_id;
  host.turn_id = invocation.turn_id;
  host.granted_capabilities = typed_call_capabilities();
  host.expected_sequence = 1;
  host.approved_material_actions.emplace(approval_ref, std::move(action));
  host.approved_host_facts = proposal.captured_host_facts;
  host.tools = tools;
  host.services = services;

  auto outcome = ZORVIK_TRY(dispatch_local_tool(host, invocation, now_ms));
  auto* completed = std::get_if<CallResult>(&outcome);
  if (!completed) {
    return fail(tool_error_new("approval_failed", "The consumed exact-action approval did not authorize execution."));
  }
  completed->output_digest = sha256_hex_text(json_text(completed->output));
  return std::move(*completed);
}

std::optional<HeldCall> find_pending_proposal(const Broker& broker, std::string_view broker_session_id,
                                              std::uint32_t sequence) {
  return broker.held_calls().find(broker_session_id, sequence, now_unix_ms());
}

}  // namespace zorvik::broker

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::broker {

class BrokerTestAccess {
 public:
  static toolkit::ToolTable replace_tools(Broker& broker, toolkit::ToolTable tools) {
    const std::lock_guard lock(broker.mutex_);
    return std::exchange(broker.tools_, std::move(tools));
  }
};

toolkit::ToolTable test_seams::replace_tools(Broker& broker, toolkit::ToolTable tools) {
  return BrokerTestAccess::replace_tools(broker, std::move(tools));
}

}  // namespace zorvik::broker
#endif
