/*
 * Builds what a dispatch test needs before a call can be judged: a host context filled from a
 * grant, a pin and a ledger, and the approval record for a proposal the dispatch has held. The
 * context comes first, since the approval's argument digest is taken with that context's key,
 * session and pinned identity.
 */
#include "core/broker/dispatch_fixture.h"

#include "base/crypto.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "support/program_tools.h"

namespace zorvik::broker {

BrokerHostContext test_host_context(const authority::StandingGrantRecord& grant, std::string_view device_id,
                                    toolkit::HostPin pin, ledger::LocalToolLedger ledger, std::uint64_t now_ms) {
  BrokerHostContext context;
  context.standing_grant = grant;
  context.session.tenant_id = grant.tenantId;
  context.session.actor_id = "owner-1";
  context.session.device_id = std::string(device_id);
  context.session.session_assertion_sha256 = sha256_hex_text("assertion");
  context.session.authenticated_at_ms = now_ms - 1000;
  context.session.expires_at_ms = now_ms + 200000;
  context.host_pin = std::move(pin);
  context.privacy_key = [] {
    foundation::SessionDigestKey k;
    k.fill(9);
    return k;
  }();
  context.ledger = std::move(ledger);
  context.broker_session_id = "broker-session-1";
  context.turn_id = "turn-1";
  context.expected_sequence = 1;
  // The tools the program installed, as every call of the broker's entry takes them.
  context.tools = test::program_broker().tools();
  // Grants start complete, so a capability refusal shows up only in a test that takes one away or
  // alters the call's own list.
  for (const auto& tool : broker::local_tool_catalog()) {
    for (std::string_view c : tool.capabilities) context.granted_capabilities.insert(std::string(c));
  }
  return context;
}

ApprovedMaterialAction approve_exactly(const BrokerHostContext& context, const MaterialProposal& proposal,
                                       const broker::LocalToolInvocation& approved, std::uint64_t now_ms) {
  auto digests = broker::take_invocation_digests(context.privacy_key, context.session, approved,
                                                 toolkit::host_identity_digest(context.host_pin.identity));
  ApprovedMaterialAction action;
  // Scope, sequence, tool name and capabilities come from the proposal, but schema digest, nonce
  // and expiry come from the call to be sent again, so both arguments must describe the same call.
  action.session_sha256 = proposal.authority_sha256;
  action.envelope_sha256 = proposal.invocation_sha256;
  // A failed digest leaves this field empty and is not reported; a test that must know takes the
  // digests itself first.
  action.args_sha256 = digests ? digests->args : std::string();
  action.broker_session_id = proposal.broker_session_id;
  action.turn_id = proposal.turn_id;
  action.sequence = proposal.sequence;
  action.tool_name = proposal.tool_name;
  action.schema_sha256 = approved.schema_sha256;
  action.nonce = approved.nonce;
  action.required_capabilities = proposal.required_capabilities;
  action.step_up_method = "owner_confirmation";
  action.step_up_at_ms = now_ms - 1000;
  action.expires_at_ms = approved.expires_at_ms;
  return action;
}

}  // namespace zorvik::broker
