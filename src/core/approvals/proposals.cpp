#include "core/approvals/proposals.h"

#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/broker/approval_card.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/foundation/input_halt.h"

namespace zorvik::approvals {

namespace {

constexpr std::size_t kChallengeBytes = 24;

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

OrderedJson proposal_view(const std::string& id, const broker::PendingProposalEntry& entry) {
  const broker::MaterialProposal& p = entry.proposal;
  OrderedJson view = OrderedJson::object();
  view["proposalId"] = id;
  view["toolName"] = p.tool_name;
  view["actionLabel"] = std::string(broker::material_action_label(p.tool_name));
  view["summary"] = p.summary;
  // What the broker found, which the assistant's words in the summary may not say.
  const std::optional<std::string> reviewed = broker::render_reviewed_facts_text(p.tool_name, p.host_facts);
  view["reviewedFacts"] = reviewed ? OrderedJson(*reviewed) : OrderedJson(nullptr);
  view["arguments"] = OrderedJson(broker::masked_arguments(p.tool_name, entry.invocation.args));
  view["turnId"] = p.turn_id;
  view["sequence"] = p.sequence;
  view["expiresAtMs"] = p.expires_at_ms;
  view["autoApprovable"] = broker::is_step_up_material_tool(p.tool_name);
  put_review_record(view, p);
  return view;
}

// The owner's answer for an approved call that ran.
Json approved_call_reply(const broker::CallResult& result) {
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

Error challenge_invalid_for_turn() {
  return tool_error_new("approval_challenge_invalid",
                        "The approval challenge was missing, expired, or already consumed.");
}

Error challenge_invalid() {
  return tool_error_new("approval_challenge_invalid",
                        "The material approval challenge is missing, expired, or already consumed.");
}

}  // namespace

bool challenges_equal(std::string_view stored, std::string_view given) {
  const std::size_t longer = stored.size() > given.size() ? stored.size() : given.size();
  std::size_t difference = stored.size() ^ given.size();
  for (std::size_t i = 0; i < longer; ++i) {
    const unsigned char a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<std::size_t>(a ^ b);
  }
  return difference == 0;
}

OrderedJson material_approval_list(const ApprovalEnvironment& env) {
  const std::uint64_t now_ms = env.now_ms();
  OrderedJson views = OrderedJson::array();
  auto guard = broker::lock_material_proposals();
  broker::purge_expired_proposals(guard, now_ms);
  for (const auto& [id, entry] : guard.map()) views.push_back(proposal_view(id, entry));
  return views;
}

Result<OrderedJson> material_approval_begin(std::string_view proposal_id, const ApprovalEnvironment& env) {
  const std::uint64_t now_ms = env.now_ms();
  std::string challenge = random_hex(kChallengeBytes);
  std::optional<broker::MaterialProposal> expired;
  std::optional<broker::MaterialProposal> reviewed;
  OrderedJson result = OrderedJson::object();
  {
    auto guard = broker::lock_material_proposals();
    const auto it = guard.map().find(proposal_id);
    if (it == guard.map().end())
      return fail(tool_error_new("approval_not_found", "That material proposal is missing or expired."));
    broker::PendingProposalEntry& entry = it->second;
    if (now_ms >= entry.proposal.expires_at_ms) {
      expired = std::move(entry.proposal);
      guard.map().erase(it);
    } else {
      entry.challenge = challenge;
      entry.challenge_expires_at_ms = entry.proposal.expires_at_ms;
      const broker::MaterialProposal& p = entry.proposal;
      result["proposalId"] = std::string(proposal_id);
      result["toolName"] = p.tool_name;
      result["summary"] = p.summary;
      result["arguments"] = OrderedJson(broker::masked_arguments(p.tool_name, entry.invocation.args));
      result["hostFacts"] = OrderedJson(p.host_facts);
      result["invocationSha256"] = p.invocation_sha256;
      result["challenge"] = challenge;
      result["expiresAtMs"] = entry.challenge_expires_at_ms;
      result["requires"] = "owner_confirmation";
      reviewed = p;
    }
  }
  secure_wipe(challenge);
  if (expired) {
    // The waiting turn learns of the end at its own deadline; nothing is recorded for it here.
    if (auto audited = append_material_step_up_audit("agent.step_up.expired", *expired, "proposal_expired"); !audited)
      return fail(audited.error());
    return fail(tool_error_new("approval_expired", "That material proposal expired before review."));
  }
  foundation::begin_approval_prompt(material_approval_prompt_key(proposal_id));
  if (auto audited = append_material_step_up_audit("agent.step_up.challenge_issued", *reviewed, "challenge_issued");
      !audited) {
    foundation::end_approval_prompt(material_approval_prompt_key(proposal_id));
    return fail(audited.error());
  }
  return result;
}

Result<Json> material_approval_execute(std::string_view proposal_id, std::string_view challenge,
                                       const std::optional<std::string>& confirmation, const ApprovalEnvironment& env) {
  const std::uint64_t now_ms = env.now_ms();
  std::optional<broker::PendingProposalEntry> entry;
  {
    auto guard = broker::lock_material_proposals();
    entry = broker::remove_material_proposal(guard, proposal_id);
  }
  if (!entry) {
    foundation::end_approval_prompt(material_approval_prompt_key(proposal_id));
    return fail(tool_error_new("approval_not_found", "That material proposal is missing, consumed, or expired."));
  }

  std::optional<std::string_view> refused;
  if (now_ms >= entry->challenge_expires_at_ms) {
    refused = "challenge_expired";
  } else if (!challenges_equal(entry->challenge.value_or(std::string()), challenge)) {
    refused = "challenge_invalid_or_consumed";
  }
  if (entry->challenge) secure_wipe(*entry->challenge);
  if (refused) {
    broker::record_material_decision(proposal_id, broker::MaterialDecisionFailed{challenge_invalid_for_turn()});
    auto audited = append_material_step_up_audit("agent.step_up.denied", entry->proposal, *refused);
    foundation::end_approval_prompt(material_approval_prompt_key(proposal_id));
    if (!audited) return fail(audited.error());
    return fail(challenge_invalid());
  }

  const std::string_view kind = read_owner_confirmation_kind(confirmation);
  foundation::end_approval_prompt(material_approval_prompt_key(proposal_id));
  auto outcome = verify_step_up_reauthentication(std::move(*entry), kind, env);
  if (!outcome) {
    broker::record_material_decision(proposal_id, broker::MaterialDecisionFailed{outcome.error()});
    return fail(std::move(outcome.error()));
  }
  Json reply = approved_call_reply(*outcome);
  broker::record_material_decision(proposal_id, broker::MaterialDecisionExecuted{std::move(*outcome)});
  return reply;
}

Result<OrderedJson> material_approval_deny(std::string_view proposal_id) {
  std::optional<broker::PendingProposalEntry> entry;
  {
    auto guard = broker::lock_material_proposals();
    entry = broker::remove_material_proposal(guard, proposal_id);
  }
  foundation::end_approval_prompt(material_approval_prompt_key(proposal_id));
  OrderedJson answer = OrderedJson::object();
  answer["denied"] = entry.has_value();
  answer["proposalId"] = std::string(proposal_id);
  if (!entry) return answer;
  broker::record_material_decision(proposal_id, broker::MaterialDecisionDenied{});
  if (auto audited = append_material_step_up_audit("agent.step_up.denied", entry->proposal, "user_denied"); !audited)
    return fail(audited.error());
  return answer;
}

}  // namespace zorvik::approvals
