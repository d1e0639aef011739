/*
 * Takes a tool call through admission, routing and closing, and turns the executor's result into
 * the caller's answer and an audit receipt. Admission yields either a material proposal, which is
 * returned before anything runs, or an admitted effect whose digests, lease, scope and facts feed
 * the later steps. The closing keeps a fixed order: executor failure, emergency stop, reference
 * binding, trimming, envelope check, completion receipt. The digests are shared by reference along
 * that sequence, so the completion receipt covers the references bound before it. A rollback that
 * fails engages the input halt.
 */
#include "core/broker/internal/local_dispatch.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/broker/internal/dispatch_audit.h"
#include "core/broker/internal/gate_checks.h"
#include "core/broker/internal/output_envelope.h"
#include "core/broker/internal/tool_notes.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/outbound_lease.h"
#include "core/ledger/terminal_receipts.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::broker {

namespace {

using ledger::LocalToolAuditOutcome;

// One call after its executor returned: what its terminal record is built from.
struct Closing {
  const broker::BrokerHostContext& context;
  const broker::LocalToolInvocation& invocation;
  const broker::LocalToolDefinition& tool;
  // Not const, because bind_references rewrites host_facts through it; receipts built after that
  // call carry the bound value.
  broker::InvocationDigests& digests;
  // The time the caller gave. dispatch_local_tool passes one value to admission, routing and
  // closing, so a receipt does not show the moment the executor returned.
  std::uint64_t now_ms;

  bool material() const { return tool.access == broker::ToolAccess::material; }

  // Appends the call's one terminal record; its event id, or the record's error (for a material
  // tool "material_outcome_unknown", since its effect may have happened).
  Result<std::string> record(LocalToolAuditOutcome outcome, std::optional<std::string> output_digest,
                             std::optional<std::string> error_code, std::string_view summary) const {
    broker::DispatchStep step;
    step.outcome = outcome;
    step.occurred_at_ms = now_ms;
    step.output_sha256 = std::move(output_digest);
    step.error_kind = std::move(error_code);
    step.summary_code = std::string(summary);
    const ledger::LocalToolAuditRecord receipt =
        broker::build_dispatch_audit_record(broker::ledger_context(context), invocation, &tool, digests, step);
    // Only the code of the ledger's error enters the message; material_receipt_failure then
    // settles the final error by the tool's access.
    if (auto stored = ledger::record_terminal_receipt(context.ledger, receipt); !stored) {
      const Error appended =
          tool_error_with_message("audit_unavailable", "durable local tool audit failed: " + stored.error().code);
      auto replaced = broker::material_receipt_failure(fail(appended), tool.access);
      return fail(replaced.error());
    }
    return receipt.event_id;
  }

  Result<std::string> output_digest(const Json& output) const {
    return broker::canonical_digest(context.privacy_key, output);
  }
};

// A committed effect of a tool that moves the emergency stop itself (it releases it, or keeps it
// engaged on purpose) is that tool's own change, not a halt during it.
bool effect_moved_halt(const broker::LocalToolDefinition& tool, const Json& output) {
  // Either boolean value passes, since releasing the stop and keeping it are both deliberate. An
  // output without the field, or in another phase, gets no exemption.
  if (!tool.traits.moves_emergency_stop || !output.is_object()) return false;
  const auto phase = output.find("phase");
  const auto released = output.find("globalHaltReleased");
  return phase != output.end() && *phase == "committed" && released != output.end() && released->is_boolean();
}

// The pointer borrows from the output and must not be used once the output is moved or changed.
// Null covers a non-object output, an absent field and a non-string value alike.
const std::string* rollback_reference(const Json& output) {
  if (!output.is_object()) return nullptr;
  const auto it = output.find("rollbackReference");
  return it != output.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A routine write whose output names nothing to undo: its effect (a sent mail, a command run, a
// click) has happened whatever the answer says, so a failure after it must not invite a retry.
bool effect_cannot_be_undone(const broker::LocalToolDefinition& tool, const Json& output) {
  // Material tools yield false here; their doubt is reported through material() and through the
  // error that record returns.
  return tool.access == broker::ToolAccess::write && rollback_reference(output) == nullptr;
}

// The halt is engaged before the error is built, because an effect that had to go may still stand.
// The message takes the rollback's code, not its text.
Error rollback_failed(std::string_view what, const Error& rollback) {
  foundation::engage_input_halt("halt engaged", false);
  return tool_error_with_message("rollback_recovery_failed", std::string(what) + rollback.code);
}

// Binds the rollback and staging references an output carries into the bound facts digest.
Result<void> bind_references(const Closing& c, const Json& output) {
  if (!output.is_object()) return {};
  const foundation::SessionDigestKey& key = c.context.privacy_key;
  // Read afresh for each binding, so a staging binding takes in the rollback binding stored just
  // before it. An empty digest becomes none, which the serializers write as null.
  const auto previous = [&]() -> std::optional<std::string> {
    if (c.digests.host_facts.empty()) return std::nullopt;
    return c.digests.host_facts;
  };
  // The order is part of the digest: the staging value hashes over the rollback value, so swapping
  // the two blocks would change host_facts for an output that carries both.
  if (const std::string* reference = rollback_reference(output)) {
    auto bound =
        ZORVIK_TRY(broker::serialize_rollback_binding(key, previous(), foundation::keyed_digest_hex(key, *reference)));
    c.digests.host_facts = std::move(bound);
  }
  if (const auto staging = output.find("stagingReference"); staging != output.end() && staging->is_string()) {
    const auto changes = output.find("changes");
    // A missing or non-array "changes" counts as 0; an array of three binds as 3.
    const std::uint64_t count = changes != output.end() && changes->is_array() ? changes->size() : 0;
    auto bound = ZORVIK_TRY(broker::serialize_staging_binding(
        key, previous(), foundation::keyed_digest_hex(key, staging->get_ref<const std::string&>()), count));
    c.digests.host_facts = std::move(bound);
  }
  return {};
}

// The pointers borrow from context, invocation and admitted, so all three must stay alive and in
// place until route_tool_call returns. An absent optional becomes a null pointer.
broker::RouteInput route_input(const broker::BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                               const broker::AdmittedEffect& admitted, std::uint64_t now_ms) {
  broker::RouteInput in;
  in.pin = &context.host_pin;
  in.invocation = &invocation;
  in.tenant_id = context.session.tenant_id;
  in.actor_id = context.session.actor_id;
  in.device_id = context.session.device_id;
  in.grants.standing_grant = context.standing_grant ? &*context.standing_grant : nullptr;
  in.grants.request_grant = context.request_grant ? &context.request_grant->grant : nullptr;
  in.grants.owner_principal = context.request_grant ? &context.request_grant->owner_principal : nullptr;
  in.grants.binding_generation = context.request_grant ? &context.request_grant->binding_generation : nullptr;
  in.grants.owner_source_text = context.owner_source_text ? &*context.owner_source_text : nullptr;
  in.grants.chat_id = context.chat_id ? &*context.chat_id : nullptr;
  in.request_use_offset = context.request_use_offset;
  in.request_use_base_sequence = context.request_use_base_sequence;
  in.now_ms = now_ms;
  in.rollback_scope = admitted.rollback_scope;
  in.time_budget = admitted.effect_budget;
  in.facts = admitted.facts ? &*admitted.facts : nullptr;
  in.stop = context.stop;
  in.services = context.services;
  return in;
}

}  // namespace

Result<CallResult> close_after_effect(const broker::BrokerHostContext& context,
                                      const broker::LocalToolInvocation& invocation, broker::AdmittedEffect admitted,
                                      Result<Json> result, std::uint64_t now_ms) {
  const broker::LocalToolDefinition& tool = *admitted.gates.tool;
  // c refers to the digests inside admitted, which this function owns by value, so both last until
  // it returns.
  const Closing c{context, invocation, tool, admitted.gates.digests, now_ms};
  const broker::RollbackExecutionScope* scope_ptr = admitted.rollback_scope ? &*admitted.rollback_scope : nullptr;
  const toolkit::ToolSpec* spec = context.tools.find(invocation.tool_name);

  // The executor failed: its error stands, except that a material effect may have started. One
  // its executor refused before anything was started is a plain failure: nothing is in doubt.
  if (!result) {
    // A material tool that fails without the nothing-started mark is recorded as indeterminate and
    // the caller sees material_outcome_unknown; with the mark it is recorded as failed and the
    // caller sees the executor's own error. The receipt holds the executor's code in both cases.
    const bool in_doubt = c.material() && !toolkit::nothing_was_started(result.error());
    auto recorded = c.record(in_doubt ? LocalToolAuditOutcome::indeterminate : LocalToolAuditOutcome::failed,
                             std::nullopt, result.error().code, "host_dispatch_failed");
    // A receipt that cannot be stored outranks the executor's error.
    if (!recorded) return fail(recorded.error());
    if (in_doubt) {
      return fail(
          tool_error_new("material_outcome_unknown", "material action may have started; automatic retry is forbidden"));
    }
    return fail(std::move(result.error()));
  }
  Json output = std::move(*result);

  // The emergency stop engaged, or its generation moved, while the effect ran.
  if (admitted.lease) {
    // A call admitted without a lease has no epoch to compare, so this check does not apply to it.
    const auto stop = foundation::outbound_lease_stop(admitted.lease->epoch());
    if (stop && !effect_moved_halt(tool, output)) {
      const Error refusal = broker::effect_admission_error(*stop, kAfterHostEffect);
      // The undo comes before the digest and the receipt, so a failure in either cannot prevent
      // it. An output without a reference also passes here, so success does not show that the
      // effect is gone, and the outcome is recorded as indeterminate in both cases.
      if (auto undone = broker::roll_back_output_effect(output, scope_ptr, spec); !undone) {
        return fail(rollback_failed("halted effect could not be rolled back safely: ", undone.error()));
      }
      auto digest = ZORVIK_TRY(c.output_digest(output));
      auto recorded = c.record(LocalToolAuditOutcome::indeterminate, std::move(digest), refusal.code,
                               "effect_lease_cancelled_after_dispatch");
      if (!recorded) return fail(recorded.error());
      return fail(tool_error_new("effect_outcome_indeterminate",
                                 "the global halt epoch changed during the effect; release cannot revive this permit "
                                 "and automatic retry is forbidden"));
    }
  }

  // Must run before trimming, which could shorten a reference and so change its digest, and before
  // the completion receipt, which is built from these digests.
  ZORVIK_TRY(bind_references(c, output));

  // Trimming may shorten a long reference text; an undo needs the reference as it was returned.
  const std::string* reference = rollback_reference(output);
  // A copy, as the pointer into output is not valid after the move into truncate_tool_output.
  // Without a reference the empty object turns a later rollback into a successful no-op.
  const Json undo_source = reference ? Json{{"rollbackReference", *reference}} : Json::object();
  const bool cannot_undo = effect_cannot_be_undone(tool, output);
  Json trimmed = broker::truncate_tool_output(std::move(output));

  // Only a refusal enters this branch. A shape mismatch is a result holding false, which tests as
  // success, and the call goes on to complete.
  if (auto envelope = broker::bound_output_envelope(context.session.tenant_id, tool, trimmed); !envelope) {
    if (auto undone = broker::roll_back_output_effect(undo_source, scope_ptr, spec); !undone) {
      return fail(rollback_failed("invalid output could not be rolled back safely: ", undone.error()));
    }
    auto digest = ZORVIK_TRY(c.output_digest(trimmed));
    // A write with a rollback reference has just been undone, so a plain failure is accurate for
    // it. A material call, or a write with nothing to undo, stays indeterminate.
    const bool unknown = c.material() || cannot_undo;
    auto recorded = c.record(unknown ? LocalToolAuditOutcome::indeterminate : LocalToolAuditOutcome::failed,
                             std::move(digest), envelope.error().code, "tool_output_invalid");
    if (!recorded) return fail(recorded.error());
    if (c.material()) {
      return fail(tool_error_new("material_outcome_unknown",
                                 "material action returned an invalid receipt; automatic retry is forbidden"));
    }
    if (cannot_undo) {
      return fail(tool_error_with_message(
          "effect_outcome_unknown", "the effect happened but returned an invalid receipt (" + envelope.error().code +
                                        "); automatic retry is forbidden"));
    }
    return fail(std::move(envelope.error()));
  }

  auto digest = ZORVIK_TRY(c.output_digest(trimmed));
  auto completed = c.record(LocalToolAuditOutcome::completed, std::move(digest), std::nullopt, "dispatch_completed");
  if (!completed) {
    // The effect succeeded but has no durable receipt, so it is undone where a reference allows it
    // instead of being reported as complete.
    if (auto undone = broker::roll_back_output_effect(undo_source, scope_ptr, spec); !undone) {
      return fail(rollback_failed("completion audit failed and rollback could not be proven: ", undone.error()));
    }
    // For a material tool the error from record already says that the outcome is unknown, so only
    // writes need this rewording.
    if (cannot_undo) {
      return fail(tool_error_with_message(
          "effect_outcome_unknown", "the effect happened but its durable receipt failed: " + completed.error().code +
                                        "; automatic retry is forbidden"));
    }
    return fail(std::move(completed.error()));
  }

  CallResult done;
  done.tool_name = invocation.tool_name;
  done.audit_kind = std::string(tool.audit_event);
  done.note = tool_call_note(invocation, c.digests.args);
  done.audit_event_id = std::move(*completed);
  // The same trimmed value that the receipt's output digest was taken over.
  done.output = std::move(trimmed);
  return done;
}

Result<LocalToolDispatchOutcome> dispatch_local_tool(const broker::BrokerHostContext& context,
                                                     const broker::LocalToolInvocation& invocation,
                                                     std::uint64_t now_ms) {
  auto admission = ZORVIK_TRY(broker::dispatch_until_effect(context, invocation, now_ms));
  if (auto* proposal = std::get_if<broker::MaterialProposal>(&admission)) {
    return LocalToolDispatchOutcome{std::move(*proposal)};
  }
  // A reference into admission, and input points into it as well, so the move into
  // close_after_effect has to wait until routing is over.
  auto& admitted = std::get<broker::AdmittedEffect>(admission);
  broker::RouteInput input = route_input(context, invocation, admitted, now_ms);
  broker::RouteOutcome routed = broker::route_tool_call(input, context.tools);
  // A failure its tool settles by its own reconciliation (the device rotation's binding refusal
  // and its failure) ends the call as it is; the execution stays unresolved.
  if (routed.ends_dispatch) {
    // Such a route may carry only a failure: an output returned from here would skip the halt
    // check, the envelope and the completion receipt.
    if (routed.result) return fail(tool_error_new("internal_error", "a dispatch-ending route returned an output"));
    return fail(std::move(routed.result.error()));
  }
  auto completed =
      ZORVIK_TRY(close_after_effect(context, invocation, std::move(admitted), std::move(routed.result), now_ms));
  return LocalToolDispatchOutcome{std::move(completed)};
}

}  // namespace zorvik::broker
