/*
 * Carries one local tool call from arrival to the point just before its effect, writing ledger
 * records along the way. dispatch_until_effect runs the gates first, then admission, then a last
 * stop check. The gates take the call's digests, look the tool up, check the envelope,
 * capabilities and arguments, and test the standing grant. Admission completes digests.host_facts
 * inside the GatePass it receives, and later records read the digests from there. A material call
 * without an approval reference leaves as a proposal; a call that passes admission leaves as an
 * AdmittedEffect holding its lease, facts and time budget.
 */
#include "core/broker/internal/dispatch.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "base/canonical_json.h"
#include "base/saturating.h"
#include "core/authority/standing_grant_load.h"
#include "core/broker/approval_card.h"
#include "core/broker/argument_validation.h"
#include "core/broker/internal/gate_checks.h"
#include "core/foundation/audit.h"
#include "core/foundation/desktop_stage.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/owner_secrets.h"
#include "core/foundation/path_rules.h"
#include "core/ledger/terminal_receipts.h"

namespace zorvik::broker {

namespace fs = std::filesystem;
using ledger::LocalToolAuditOutcome;

namespace {

// Names the working folder in its binding; fixed, 3 bytes.
constexpr std::string_view kCwdBindingLabel = "cwd";

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The principal and time of a call, as a tool's preflight hooks see them (no grants).
toolkit::CallAuthority preflight_authority_of(const BrokerHostContext& context,
                                              const broker::LocalToolInvocation& invocation, std::uint64_t now_ms) {
  // Identity comes from the host's session; only the sequence is taken from the invocation.
  // preflight_call stores this object's address, so callers keep it in a local that outlives the
  // hook call.
  toolkit::CallAuthority authority;
  authority.tenant_id = context.session.tenant_id;
  authority.actor_id = context.session.actor_id;
  authority.device_id = context.session.device_id;
  authority.sequence = invocation.sequence;
  authority.now_ms = now_ms;
  return authority;
}

// What a tool's preflight hooks see of the call.
toolkit::PreflightCall preflight_call(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      const toolkit::CallAuthority& authority, std::string_view args_sha256) {
  toolkit::PreflightCall call;
  call.tool_name = invocation.tool_name;
  // The call borrows the pin, arguments, authority and key as pointers, so it must not outlive the
  // objects passed in.
  call.pin = &context.host_pin;
  call.args = &invocation.args;
  call.authority = &authority;
  call.privacy_key = &context.privacy_key.get();
  call.expires_at_ms = std::min(context.session.expires_at_ms, invocation.expires_at_ms);
  call.args_sha256 = args_sha256;
  call.stop = context.stop;
  return call;
}

// Looks in the host's own tool table, which is separate from the catalogue, so a catalogued tool
// may have no entry. admit_effect tests for null before using a hook.
const toolkit::ToolSpec* spec_of(const BrokerHostContext& context, std::string_view name) {
  return context.tools.find(name);
}

// Records the refusal and hands it back, or the record's own error when it cannot be written.
Error refuse(const broker::DispatchContext& records, const broker::LocalToolInvocation& invocation,
             const broker::LocalToolDefinition* tool, const broker::InvocationDigests& digests, std::uint64_t now_ms,
             Error refusal) {
  // An unwritable record takes precedence over the refusal: the caller then sees the ledger's
  // error, not the reason the call was turned down.
  auto recorded = broker::append_rejected_dispatch_audit(records, invocation, tool, digests, now_ms, refusal.code);
  if (!recorded) return recorded.error();
  return refusal;
}

// Demands that the call name exactly the capabilities the definition lists, in any order, and that
// the context has granted each of them. Asking for fewer fails just as asking for more does.
Result<void> check_capabilities(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                const broker::LocalToolDefinition& tool) {
  // Sets ignore order but also hide repeats, hence the extra size comparison: against a definition
  // of a and b, a call listing a, b, b has an equal set but 3 entries against 2 and is refused.
  const std::set<std::string> required(invocation.required_capabilities.begin(),
                                       invocation.required_capabilities.end());
  const std::set<std::string> defined(tool.capabilities.begin(), tool.capabilities.end());
  const bool granted = std::all_of(required.begin(), required.end(),
                                   [&](const std::string& c) { return context.granted_capabilities.contains(c); });
  if (required == defined && invocation.required_capabilities.size() == tool.capabilities.size() && granted) return {};
  return fail(tool_error_new("capability_denied", "required local tool capability is not granted"));
}

// Steps that check the call itself; their refusals write no policy event.
Result<void> check_call(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                        const broker::LocalToolDefinition& tool, std::uint64_t now_ms) {
  // The order decides which error a call with several faults gets: session, pending rotation,
  // envelope, contract, capabilities, arguments, protected paths. The path check comes last so
  // that it reads arguments the validator has already accepted.
  ZORVIK_TRY(broker::check_session_assertion(context.session, now_ms));
  if (foundation::rotation_pending()) {
    foundation::engage_input_halt("halt engaged", false);
    return fail(
        tool_error_new("security_rotation_required",
                       "all local tool dispatch remains disabled until trusted device rotation recovery commits"));
  }
  if (auto ok = broker::check_invocation_envelope(invocation, context.broker_session_id, context.turn_id,
                                                  context.expected_sequence, now_ms);
      !ok) {
    return fail(host_defect_error(ok.error().code, ok.error().message));
  }
  // The invocation carries its own copy of the schema digest and access class. Both must equal the
  // catalogue's, so a call prepared against a different definition of the tool stops here.
  if (invocation.schema_sha256 != tool.schema_sha256 || invocation.governance_class != tool.access) {
    return fail(host_defect_error("contract_mismatch",
                                  "the invocation's schema digest or governance class does not match the host's own "
                                  "definition"));
  }
  ZORVIK_TRY(check_capabilities(context, invocation, tool));
  ZORVIK_TRY(broker::build_tool_argument_validator(invocation.args, invocation.tool_name));
  return check_protected_paths(tool, invocation.args);
}

// One less than the use index the consumption event gives the same call.
std::uint32_t request_uses_consumed(const BrokerHostContext& context, std::uint32_t sequence) {
  // Calls at or before the base sequence count as the offset itself, which also keeps the unsigned
  // subtraction below from wrapping. With offset 2 and base 5, sequence 5 gives 2, sequence 6
  // gives 2 + 0 = 2, and sequence 8 gives 2 + 2 = 4.
  if (sequence <= context.request_use_base_sequence) return context.request_use_offset;
  // Summed in 64 bits so that overflow can be seen and capped: offset 4294967295, base 5 and
  // sequence 7 make 4294967296, which is returned as 4294967295.
  const std::uint64_t sum =
      static_cast<std::uint64_t>(context.request_use_offset) + (sequence - context.request_use_base_sequence - 1);
  return sum > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(sum);
}

// Decides whether the owner's mandate covers the call. The standing grant must exist and be
// current, a request grant is verified against it where the tool spends one, and the routine scope
// must be present even for high-risk calls. After that a non-material class gets the tool's
// precheck, while a material class only has its registration checked here; its approval is settled
// in admit_effect.
Result<void> check_standing_authorization(const BrokerHostContext& context,
                                          const broker::LocalToolInvocation& invocation,
                                          const broker::LocalToolDefinition& tool,
                                          const broker::GovernanceClass& governance, std::uint64_t now_ms) {
  if (!context.standing_grant) {
    return fail(tool_error_new("standing_authorization_required",
                               "Full computer control is disabled. Re-enable the installed operator mandate to run "
                               "effects."));
  }
  // The grant is resolved afresh because the one in the context may have been replaced since. The
  // same grantId at generation 5 does not match a context holding generation 4, and the call is
  // refused as stale.
  auto loaded = ZORVIK_TRY(authority::resolve_standing_grant(context.standing_grant->tenantId, now_ms));
  if (loaded.grantId != context.standing_grant->grantId || loaded.generation != context.standing_grant->generation) {
    return fail(tool_error_new("standing_grant_stale", "The standing operator grant changed before this effect."));
  }
  // A tool that does not spend request grants, or a call that has none, goes on under the standing
  // grant alone. admit_effect records a consumed use under this same condition, so the two must
  // change together.
  if (tool.traits.spends_request_grant && context.request_grant) {
    const RequestGrantContext& request = *context.request_grant;
    authority::RequestGrantUse use;
    use.owner_principal = request.owner_principal;
    use.binding_generation = request.binding_generation;
    use.turn_id = invocation.turn_id;
    if (request.job_id) use.job_id = *request.job_id;
    use.source_message_digest = request.source_message_sha256;
    use.uses_consumed = request_uses_consumed(context, invocation.sequence);
    auto verified = ZORVIK_TRY(authority::verify_request_grant(request.grant, loaded, use, now_ms));
    ZORVIK_TRY(authority::verify_request_binding(verified, request.binding_generation));
  }
  if (!authority::sorted_texts_contain(loaded.scopes, authority::kRoutineLocalScope)) {
    return fail(tool_error_new("standing_authorization_required",
                               "The standing operator grant does not include routine local work."));
  }
  if (!governance.is_material()) {
    const toolkit::CallAuthority authority = preflight_authority_of(context, invocation, now_ms);
    return precheck_routine_effect(tool, spec_of(context, invocation.tool_name),
                                   preflight_call(context, invocation, authority, {}), now_ms);
  }
  // Admission branches on the tool's access, not on its governance class. A material class with
  // another access would therefore skip the approval step, so the mismatch is refused here.
  if (tool.access != broker::ToolAccess::material) {
    return fail(tool_error_with_message("governance_class_mismatch",
                                        invocation.tool_name + " is high risk but is not registered as material"));
  }
  return {};
}

// The policy event of a call that reached the standing-grant gate; a failed append is ignored.
void append_policy_record(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                          const broker::LocalToolDefinition& tool, const broker::GovernanceClass& governance,
                          const std::optional<Error>& refusal) {
  // Refusal wins over class: a refused material call is denied, and an accepted one is
  // step_up_required rather than allowed, since its approval is still to be checked.
  const std::string_view outcome = refusal ? "denied" : governance.is_material() ? "step_up_required" : "allowed";
  std::string reason;
  if (refusal) {
    reason = refusal->code.substr(0, 64);
  } else if (governance.is_material()) {
    reason = std::string(broker::material_kind_name(governance.kind));
  } else {
    reason = "authorized";
  }
  const foundation::SessionDigestKey& key = context.privacy_key;
  Json details{
      {"toolName", invocation.tool_name},
      {"actionClass", std::string(governance.word)},
      {"requirement", governance.is_material() ? "exact_action_step_up" : "standing_grant"},
      {"governanceClass", std::string(broker::effect_class_word(tool.access))},
      {"reason", reason},
      {"turnSha256", foundation::keyed_digest_hex(key, invocation.turn_id)},
      {"brokerSessionSha256", foundation::keyed_digest_hex(key, invocation.broker_session_id)},
      {"sequence", invocation.sequence},
      {"requestGrantSha256", context.request_grant
                                 ? Json(foundation::keyed_digest_hex(key, context.request_grant->grant.requestGrantId))
                                 : Json(nullptr)},
  };
  foundation::AuditEvent event;
  event.kind = "agent.policy." + std::string(outcome);
  event.severity = refusal ? "warn" : "info";
  event.summary = "Policy " + std::string(outcome) + " for " + invocation.tool_name;
  event.surface = "authorization";
  event.tenantId = context.session.tenant_id;
  event.details = std::move(details);
  (void)foundation::append_audit_event(std::move(event));
}

// No lease means no stop. Diagnostic reads take no lease in admit_effect, so the stop checks built
// on this helper let them pass; for other calls the lease's epoch is what is tested.
std::optional<foundation::OutboundStop> lease_stop(const std::optional<foundation::OutboundLease>& lease) {
  if (!lease) return std::nullopt;
  return foundation::outbound_lease_stop(lease->epoch());
}

// Call this after digests.host_facts has been set from the same facts: the proposal carries both,
// and they have to describe one capture.
MaterialProposal build_proposal(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                const GatePass& gates, const toolkit::CapturedFacts& facts, std::uint64_t now_ms) {
  MaterialProposal p;
  p.proposal_id = gates.digests.envelope;
  p.turn_id = invocation.turn_id;
  p.tool_name = invocation.tool_name;
  p.summary = broker::render_approval_card_text(invocation);
  p.required_capabilities = invocation.required_capabilities;
  p.tenant_id = context.session.tenant_id;
  p.actor_id = context.session.actor_id;
  p.device_id = context.session.device_id;
  p.broker_session_id = invocation.broker_session_id;
  p.session_assertion_sha256 = context.session.session_assertion_sha256;
  p.authority_sha256 = gates.digests.session;
  p.admission_authority_sha256 = gates.digests.principal;
  p.invocation_sha256 = gates.digests.envelope;
  p.host_facts_sha256 = gates.digests.host_facts;
  p.captured_host_facts = facts;
  p.host_facts = facts.json;
  p.authority_authenticated_at_ms = context.session.authenticated_at_ms;
  p.authority_expires_at_ms = context.session.expires_at_ms;
  p.expires_at_ms = saturating_add(now_ms, kMaterialProposalLifetimeMs);
  p.sequence = invocation.sequence;
  return p;
}

// Chains the folder onto whatever host facts were bound before it, so a change in either changes
// the bytes being digested. For /srv/a with nothing bound earlier, those bytes are an array of
// null, cwd and /srv/a; an earlier digest takes the place of the null.
Result<std::string> working_folder_digest(const foundation::SessionDigestKey& key, const std::string& previous,
                                          const fs::path& folder) {
  CanonicalJsonWriter w;
  w.begin_array();
  if (previous.empty()) {
    w.null();
  } else {
    w.text(previous);
  }
  w.text(kCwdBindingLabel).text(folder.string()).end_array();
  auto bytes = ZORVIK_TRY(std::move(w).finish());
  return foundation::keyed_digest_hex(key, bytes);
}

// `label` names the tool and the argument ("shell.run cwd") in the error texts.
Result<fs::path> resolve_working_folder(const std::string& label, const std::string& text) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  std::error_code ec;
  // canonical follows symbolic links and fails on a path that does not exist, so the folder that
  // is bound is the real location rather than the text the call gave.
  fs::path real = fs::canonical(resolved, ec);
  if (ec) return fail(tool_error_io("resolve " + label + " " + resolved.string(), ec));
  return real;
}

// Requires context.request_grant to be set, as it is dereferenced without a test; admit_effect
// checks it first. The append's result is passed on here, unlike the policy event, whose failure
// is dropped.
Result<void> append_grant_consumption(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      const broker::DispatchContext& records) {
  const RequestGrantContext& request = *context.request_grant;
  const foundation::SessionDigestKey& key = context.privacy_key;
  foundation::AuditEvent event;
  event.kind = "agent.intent_grant.consumed";
  event.severity = "info";
  event.summary = "Consumed one host-issued owner request grant use";
  event.surface = "authorization";
  event.tenantId = context.session.tenant_id;
  event.details = Json{
      {"principalSha256", foundation::keyed_digest_hex(key, request.owner_principal)},
      {"deviceSha256", foundation::keyed_digest_hex(key, context.session.device_id)},
      {"ingress", std::string(authority::request_ingress_word(request.grant.ingress))},
      {"requestGrantSha256", foundation::keyed_digest_hex(key, request.grant.requestGrantId)},
      {"rootGrantSha256", foundation::keyed_digest_hex(key, request.grant.rootGrantId)},
      {"turnSha256", foundation::keyed_digest_hex(key, invocation.turn_id)},
      {"useIndex", broker::request_use_index(records, invocation.sequence)},
  };
  return broker::request_grant_consumption_audit_error(foundation::append_audit_event(std::move(event)));
}

}  // namespace

broker::DispatchContext ledger_context(const BrokerHostContext& context) {
  broker::DispatchContext out;
  out.session_digest_key = context.privacy_key;
  if (context.standing_grant) {
    out.standing_grant =
        broker::StandingGrantFacts{context.standing_grant->grantId,
                                   std::string(authority::standing_grant_basis_word(context.standing_grant->basis))};
  }
  if (context.request_grant) {
    const authority::RequestGrant& g = context.request_grant->grant;
    // Filled by position, so the values must follow the order of the struct's fields; two of like
    // type could be swapped and still compile.
    out.request_grant = broker::RequestGrantFacts{g.requestGrantId,
                                                  g.rootGrantId,
                                                  std::string(authority::request_ingress_word(g.ingress)),
                                                  g.allowedEffectScopes,
                                                  g.authorizedTargets,
                                                  g.expiresAtMs,
                                                  g.useLimit};
  }
  out.use_index_base = context.request_use_offset;
  out.sequence_base = context.request_use_base_sequence;
  out.ledger = context.ledger;
  return out;
}

// Records the attempt before the checks on the call, so one refused later has an attempt entry
// followed by its rejection. Returns the tool, class and digests that admission needs.
Result<GatePass> run_dispatch_gates(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                    std::uint64_t now_ms) {
  const broker::DispatchContext records = ledger_context(context);
  auto digests = ZORVIK_TRY(broker::take_invocation_digests(context.privacy_key, context.session, invocation,
                                                            toolkit::host_identity_digest(context.host_pin.identity)));

  const broker::LocalToolDefinition* tool = broker::find_local_tool(invocation.tool_name);
  if (!tool) {
    ZORVIK_TRY(broker::append_dispatch_audit(records, invocation, nullptr, digests, LocalToolAuditOutcome::attempted,
                                             now_ms, std::nullopt, "dispatch_attempted"));
    return fail(
        refuse(records, invocation, nullptr, digests, now_ms, tool_error_new("tool_not_found", "unknown local tool")));
  }
  // A secret the owner typed for this tool is masked in the kept conversation as it is in the
  // call's step, whatever the gates then decide: the owner's words hold it either way.
  if (context.owner_source_text)
    for (const std::string& secret : secrets_from_owner_words(*tool, invocation.args, *context.owner_source_text))
      foundation::note_owner_secret(secret);
  const broker::GovernanceClass governance = broker::governance_class_of_tool(invocation.tool_name);
  ZORVIK_TRY(broker::append_dispatch_audit(records, invocation, tool, digests, LocalToolAuditOutcome::attempted, now_ms,
                                           std::nullopt, "dispatch_attempted"));

  auto finish_refusal = [&](Error refusal) {
    // For argument faults the message is rebuilt from the tool's schema; the code stays
    // invalid_args, and the code is what the rejection record receives.
    if (refusal.code == error_code::invalid_args)
      refusal.message = broker::validate_against_schema(*tool, invocation.args);
    return fail(refuse(records, invocation, tool, digests, now_ms, std::move(refusal)));
  };
  if (auto ok = check_call(context, invocation, *tool, now_ms); !ok) return finish_refusal(ok.error());
  // A tool that types, points or looks at the screen meets the owner's window, not the
  // assistant's: the front end steps aside before the window in front is probed or used. Not
  // while the emergency stop holds: its banner stays in view and the call is refused anyway.
  if ((tool->traits.foreground_surface || tool->traits.captures_image) && !foundation::is_input_halted())
    foundation::step_aside_for_desktop_tool();
  // This word alone exempts a tool from the standing grant and the policy event; admit_effect uses
  // the same test to skip the lease.
  if (governance.word != "diagnostic_read") {
    auto authorized = check_standing_authorization(context, invocation, *tool, governance, now_ms);
    append_policy_record(context, invocation, *tool, governance,
                         authorized ? std::nullopt : std::optional<Error>(authorized.error()));
    if (!authorized) return finish_refusal(authorized.error());
  }
  return GatePass{tool, governance, std::move(digests)};
}

// Binds an accepted call to the facts it will run on, then reserves it or returns a proposal.
// digests is a reference into gates, so a host_facts update made here is also seen by
// build_proposal, which receives gates.
Result<AdmissionOutcome> admit_effect(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      GatePass gates, std::uint64_t now_ms) {
  const broker::DispatchContext records = ledger_context(context);
  const broker::LocalToolDefinition& tool = *gates.tool;
  broker::InvocationDigests& digests = gates.digests;
  auto refused = [&](Error refusal) {
    return fail(refuse(records, invocation, &tool, digests, now_ms, std::move(refusal)));
  };

  // Credentials must come from the owner's own words. Without an owner request and its text
  // there are no such words, so a call that carries credentials is refused.
  const std::vector<std::string> credentials = collect_credential_texts(tool, invocation.args);
  if (!credentials.empty()) {
    // Each missing piece refuses by itself: no request grant, no owner text, or a credential that
    // is not in that text. The order matters too, since the text is dereferenced only after its
    // presence is known.
    if (!context.request_grant || !context.owner_source_text ||
        any_credential_outside_source(credentials, *context.owner_source_text)) {
      return refused(tool_error_new("credential_provenance_unverified",
                                    "credential bytes must be present exactly in the authenticated owner source"));
    }
    const authority::RequestGrant& grant = context.request_grant->grant;
    auto binding =
        ZORVIK_TRY(serialize_credential_binding(context.privacy_key, context.request_grant->owner_principal,
                                                grant.bindingGeneration, grant.sourceMessageSha256, credentials));
    digests.host_facts = std::move(binding);
  }

  AdmittedEffect admitted;
  if (gates.governance.word != "diagnostic_read") {
    auto lease = foundation::begin_outbound_lease();
    if (!lease) return refused(effect_admission_error(lease.error(), kBeforeEffectAdmission));
    admitted.lease = std::move(*lease);
    if (auto stop = lease_stop(admitted.lease)) return refused(effect_admission_error(*stop, kDuringEffectAdmission));
  }

  const toolkit::CallAuthority preflight_authority = preflight_authority_of(context, invocation, now_ms);
  const toolkit::ToolSpec* spec = spec_of(context, invocation.tool_name);

  if (tool.access == broker::ToolAccess::material) {
    toolkit::CapturedFacts facts;
    // Facts supplied with the context are used as given rather than captured again, since a fresh
    // capture could differ from what was approved.
    if (context.approved_host_facts) {
      facts = *context.approved_host_facts;
    } else {
      if (!tool.traits.material_capture) return refused(material_preflight_unavailable());
      if (!spec || !spec->capture_material) return refused(toolkit::not_available_in_this_build(invocation.tool_name));
      auto captured = spec->capture_material(preflight_call(context, invocation, preflight_authority, digests.args));
      if (!captured) return refused(captured.error());
      facts = std::move(*captured);
    }
    // Done for supplied and captured facts alike, before the branch on approval_ref, because both
    // the proposal and the approval match read this digest.
    digests.host_facts = ZORVIK_TRY(broker::canonical_digest(context.privacy_key, facts.json));

    // Without an approval reference the call stops at a proposal: nothing is reserved and no grant
    // use is consumed. A call that brings a reference goes on to the match below.
    if (!invocation.approval_ref) {
      ZORVIK_TRY(broker::append_dispatch_audit(records, invocation, &tool, digests,
                                               LocalToolAuditOutcome::awaiting_approval, now_ms, std::nullopt,
                                               "approval_required"));
      return AdmissionOutcome{build_proposal(context, invocation, gates, facts, now_ms)};
    }
    auto action = context.approved_material_actions.find(*invocation.approval_ref);
    if (action == context.approved_material_actions.end()) {
      return refused(tool_error_new("approval_denied", "material action approval is unknown"));
    }
    if (auto match = verify_material_approval_match(context.privacy_key, invocation, action->second, digests, now_ms);
        !match) {
      return refused(match.error());
    }
    admitted.facts = std::move(facts.value);
  }

  // A routine tool's own admission check binds the call before its reservation: what runs is
  // what was checked here.
  std::function<Result<void>()> after_reservation;
  if (tool.traits.admission_check) {
    if (!spec || !spec->admit) return refused(toolkit::not_available_in_this_build(invocation.tool_name));
    auto bound = spec->admit(preflight_call(context, invocation, preflight_authority, digests.args));
    if (!bound) return refused(bound.error());
    digests.host_facts = std::move(bound->host_facts_sha256);
    admitted.facts = std::move(bound->facts);
    // The hook's follow-up work is only kept here. It runs once the reservation has succeeded, so
    // a failed reservation leaves it undone.
    after_reservation = std::move(bound->after_reservation);
  }
  if (tool.traits.working_folder && invocation.args.is_object()) {
    const std::string_view key = *tool.traits.working_folder;
    const auto cwd = invocation.args.find(key);
    // An absent or non-text folder argument binds nothing and is not an error at this point; the
    // digest then stays as it was.
    if (cwd != invocation.args.end() && cwd->is_string()) {
      const std::string label = std::string(tool.name) + " " + std::string(key);
      auto folder = ZORVIK_TRY(resolve_working_folder(label, cwd->get<std::string>()));
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) {
        return fail(tool_error_with_message("not_a_directory", label + " " + folder.string() + " is not a directory"));
      }
      digests.host_facts = ZORVIK_TRY(working_folder_digest(context.privacy_key, digests.host_facts, folder));
      admitted.working_folder = std::move(folder);
    }
  }

  // Asked again because capture and admission hooks may have run since the first check. Past this
  // line the reservation is written.
  if (auto stop = lease_stop(admitted.lease)) return refused(effect_admission_error(*stop, kBeforeDurableIntent));
  // host_facts must be final here, because the reservation is given the digests; a change made
  // afterwards would not be part of what was reserved.
  ZORVIK_TRY(broker::reserve_dispatch_authorization(records, invocation, tool, digests, now_ms));
  if (after_reservation) {
    ZORVIK_TRY(after_reservation());
  }

  if (tool.traits.rollback_scope) {
    auto scope = ZORVIK_TRY(
        toolkit::rollback_scope_ids(context.session.tenant_id, context.session.device_id, invocation.turn_id));
    admitted.rollback_scope = std::move(scope);
  }
  const std::uint64_t deadline = std::min(context.session.expires_at_ms, invocation.expires_at_ms);
  // The time left until the earlier expiry, and never zero: expiries of 10000 and 8000 give 500 ms
  // at time 7500 and 1 ms at 8000 or later. The comparison also keeps the unsigned subtraction
  // from wrapping.
  admitted.effect_budget = std::chrono::milliseconds(deadline > now_ms ? deadline - now_ms : 1);
  if (tool.traits.spends_request_grant && context.request_grant) {
    // Comes after the reservation, so a call refused earlier consumes no use. If this event
    // reports an error, the effect is not admitted.
    ZORVIK_TRY(append_grant_consumption(context, invocation, records));
  }
  // Moved last because digests refers into gates and is used until here. tool refers to the
  // definition that gates points at, so the move does not affect it.
  admitted.gates = std::move(gates);
  return AdmissionOutcome{std::move(admitted)};
}

// By now the dispatch is reserved, so a stop is closed with a terminal receipt marked failed, not
// with the rejection record that earlier refusals write.
Result<void> check_before_host_effect(const BrokerHostContext& context, const broker::LocalToolInvocation& invocation,
                                      const AdmittedEffect& admitted, std::uint64_t now_ms) {
  const auto stop = lease_stop(admitted.lease);
  if (!stop) return {};
  const Error refusal = effect_admission_error(*stop, kBeforeHostEffect);
  broker::DispatchStep step;
  step.outcome = LocalToolAuditOutcome::failed;
  step.occurred_at_ms = now_ms;
  step.error_kind = refusal.code;
  step.summary_code = "effect_lease_cancelled_before_dispatch";
  const ledger::LocalToolAuditRecord record = broker::build_dispatch_audit_record(
      ledger_context(context), invocation, admitted.gates.tool, admitted.gates.digests, step);
  // The refusal is returned only once the receipt is stored; otherwise the caller gets
  // audit_unavailable with the store's message.
  if (auto stored = ledger::record_terminal_receipt(context.ledger, record); !stored) {
    return fail(
        tool_error_with_message("audit_unavailable", "durable local tool audit failed: " + stored.error().message));
  }
  return fail(refusal);
}

Result<AdmissionOutcome> dispatch_until_effect(const BrokerHostContext& context,
                                               const broker::LocalToolInvocation& invocation, std::uint64_t now_ms) {
  auto gates = ZORVIK_TRY(run_dispatch_gates(context, invocation, now_ms));
  auto admitted = ZORVIK_TRY(admit_effect(context, invocation, std::move(gates), now_ms));
  // A proposal has no reserved dispatch to close, so only an admitted effect gets the last stop
  // check.
  if (const auto* effect = std::get_if<AdmittedEffect>(&admitted)) {
    ZORVIK_TRY(check_before_host_effect(context, invocation, *effect, now_ms));
  }
  return admitted;
}

}  // namespace zorvik::broker
