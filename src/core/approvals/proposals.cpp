/*
 * Presents the broker's held calls to the owner and passes the owner's decision back. The usual
 * path is list, begin, execute: listing shows what waits, begin obtains a challenge for one
 * proposal, and execute hands that challenge and an optional confirmation to the broker for its
 * decision. Deny needs no challenge. No state is kept here; the held calls live in the broker, and
 * its errors are passed on, except that denying an unknown proposal is a normal answer.
 */
#include "core/approvals/proposals.h"

#include <utility>

#include "base/crypto.h"
#include "core/broker/approval_card.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/broker/held_calls.h"

namespace zorvik::approvals {

namespace {

// The review record of the proposal under its JSON names.
void put_review_record(OrderedJson& view, const broker::MaterialProposal& p) {
  view["turnId"] = p.turn_id;
  view["sequence"] = p.sequence;
  view["toolName"] = p.tool_name;
  view["summary"] = p.summary;
  view["requiredCapabilities"] = p.required_capabilities;
  view["tenantId"] = p.tenant_id;
  view["actorId"] = p.actor_id;
  view["deviceId"] = p.device_id;
  view["brokerSessionId"] = p.broker_session_id;
  view["sessionAssertionSha256"] = p.session_assertion_sha256;
  view["authorityAuthenticatedAtMs"] = p.authority_authenticated_at_ms;
  view["authoritySha256"] = p.authority_sha256;
  view["admissionAuthoritySha256"] = p.admission_authority_sha256;
  view["authorityExpiresAtMs"] = p.authority_expires_at_ms;
  view["invocationSha256"] = p.invocation_sha256;
  view["hostFacts"] = OrderedJson(p.host_facts);
  view["hostFactsSha256"] = p.host_facts_sha256;
  view["expiresAtMs"] = p.expires_at_ms;
}

OrderedJson proposal_view(const broker::Broker& broker, const broker::HeldCallView& held) {
  const broker::MaterialProposal& p = held.proposal;
  OrderedJson view = OrderedJson::object();
  view["proposalId"] = held.id;
  view["toolName"] = p.tool_name;
  view["actionLabel"] = std::string(broker::material_action_label(p.tool_name));
  view["summary"] = p.summary;
  // What the broker found, which the assistant's words in the summary may not say.
  const std::optional<std::string> reviewed =
      broker::render_reviewed_facts_text(broker.tools(), p.tool_name, p.host_facts);
  // The key is written even when there is no text to show, with null as its value.
  view["reviewedFacts"] = reviewed ? OrderedJson(*reviewed) : OrderedJson(nullptr);
  // Arguments leave only in the masked form for their tool, here and in material_approval_begin.
  view["arguments"] = OrderedJson(broker::masked_arguments(p.tool_name, held.arguments));
  view["turnId"] = p.turn_id;
  view["sequence"] = p.sequence;
  view["expiresAtMs"] = p.expires_at_ms;
  // The same test that material_auto_approval_set applies, so the two must change together or the
  // page would offer what the command refuses.
  view["autoApprovable"] = broker::is_step_up_material_tool(p.tool_name);
  // Comes last and sets toolName, summary, turnId, sequence and expiresAtMs a second time from the
  // same proposal; the values agree and the keys keep their earlier place in the order.
  put_review_record(view, p);
  return view;
}

// The owner's answer for an approved call that ran.
Json approved_call_reply(const broker::CallResult& result) {
  // Stays null unless the output is an object whose assetId is a string; an assetId of 7 gives
  // null.
  Json asset = nullptr;
  if (result.output.is_object()) {
    const auto it = result.output.find("assetId");
    if (it != result.output.end() && it->is_string()) asset = *it;
  }
  return Json{{"status", "completed"},
              {"toolName", result.tool_name},
              {"output", result.output},
              {"assetId", std::move(asset)},
              {"auditKind", result.audit_kind},
              {"auditSummary", result.note},
              {"auditEventId", result.audit_event_id}};
}

}  // namespace

OrderedJson material_approval_list(const broker::Broker& broker, const broker::ApprovalEnvironment& env) {
  OrderedJson views = OrderedJson::array();
  for (const broker::HeldCallView& held : broker.held_calls().list(env.now_ms()))
    views.push_back(proposal_view(broker, held));
  return views;
}

Result<OrderedJson> material_approval_begin(const broker::Broker& broker, std::string_view proposal_id,
                                            const broker::ApprovalEnvironment& env) {
  auto review = ZORVIK_TRY(broker.held_calls().review(proposal_id, env));
  const broker::MaterialProposal& p = review.proposal;
  OrderedJson result = OrderedJson::object();
  result["proposalId"] = std::string(proposal_id);
  result["toolName"] = p.tool_name;
  result["summary"] = p.summary;
  result["arguments"] = OrderedJson(broker::masked_arguments(p.tool_name, review.arguments));
  result["hostFacts"] = OrderedJson(p.host_facts);
  result["invocationSha256"] = p.invocation_sha256;
  result["challenge"] = review.challenge;
  // This is the challenge's expiry, while the list shows the proposal's own under the same key.
  result["expiresAtMs"] = review.challenge_expires_at_ms;
  result["requires"] = "owner_confirmation";
  // Clears the review's copy of the challenge, so it has to follow the assignment that puts the
  // challenge into the answer.
  secure_wipe(review.challenge);
  return result;
}

Result<Json> material_approval_execute(const broker::Broker& broker, std::string_view proposal_id,
                                       std::string_view challenge, const std::optional<std::string>& confirmation,
                                       const broker::ApprovalEnvironment& env) {
  auto decided = ZORVIK_TRY(broker.held_calls().decide(proposal_id, broker::Approval{challenge, confirmation}, env));
  // Relies on a successful approval holding the executed alternative; std::get throws for another
  // one.
  return approved_call_reply(std::get<broker::MaterialDecisionExecuted>(decided).result);
}

Result<OrderedJson> material_approval_deny(const broker::Broker& broker, std::string_view proposal_id) {
  auto decided = broker.held_calls().decide(proposal_id, broker::Denial{}, broker::default_approval_environment());
  // An unknown proposal is answered with denied set to false; other failures are returned as
  // errors.
  if (!decided && decided.error().code != broker::kApprovalNotFound) return fail(std::move(decided.error()));
  OrderedJson answer = OrderedJson::object();
  answer["denied"] = decided.has_value();
  answer["proposalId"] = std::string(proposal_id);
  return answer;
}

}  // namespace zorvik::approvals
