// mcp.call as the owner meets it: planned in a turn, held, listed for review with the server, the
// tool and where the call goes, approved through the review's challenge and answered by the
// reference server; the ledger's receipt names the tool.
#include <gtest/gtest.h>

#include "core/approvals/approvals_fixture.h"
#include "core/approvals/proposals.h"
#include "core/authority/native_authority.h"
#include "core/broker/broker.h"
#include "core/mcp/loopback.h"
#include "support/mcp_reference_server.h"
#include "support/program_tools.h"

namespace zorvik::mcp {
namespace {

// Takes one tool call from a planned turn to the server's reply. The planned call comes back as a
// HeldCall, and its proposal id ties the later steps together: the list shows the card, begin
// hands out a challenge, and execute runs the call when given that challenge. The order matters,
// because execute needs the challenge from begin, and the check that nothing has been sent only
// means something before execute.
class McpApprovedCall : public approvals::ApprovalsHome {};

TEST_F(McpApprovedCall, TheOwnerSeesWhereTheCallGoesApprovesItAndGetsTheAnswer) {
  test::McpReferenceServer server;
  ASSERT_TRUE(mcp_register_loopback_server("everything", server.url(), std::nullopt));

  auto fresh = authority::acquire_native_authority();
  ASSERT_TRUE(fresh) << fresh.error().message;
  broker::CallContext context;
  context.scope = fresh->assertion;
  context.privacy_key = fresh->sessionDigestKey;
  context.standing_grant = grant;
  context.broker_session_id = "turn-mcp";
  context.turn_id = "turn-mcp";
  auto outcome =
      broker::run_planned_call(test::program_broker(), context, 1, "mcp.call",
                               Json{{"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}});
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  const auto* held = std::get_if<broker::HeldCall>(&*outcome);
  // The outcome is a variant, so get_if gives null when the call completed at once. A non-null
  // result shows that it stopped for review.
  ASSERT_NE(held, nullptr);

  const OrderedJson listed = approvals::material_approval_list(zorvik::test::program_broker(), env);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << json_text(listed);
  const OrderedJson& card = listed[0];
  EXPECT_EQ(card["toolName"], "mcp.call");
  EXPECT_NE(card["summary"].get<std::string>().find("everything.echo"), std::string::npos) << json_text(card);
  EXPECT_EQ(card["reviewedFacts"], "Sends the call to " + server.url() +
                                       " (a signed loopback server on this computer), without a credential.");
  // Other requests may already have reached the server. Only a body naming tools/call would mean
  // that the call ran before approval.
  for (const auto& request : server.requests()) EXPECT_EQ(request.body.find("tools/call"), std::string::npos);

  auto review = approvals::material_approval_begin(zorvik::test::program_broker(), held->proposal_id, env);
  ASSERT_TRUE(review) << review.error().code;
  auto ran = approvals::material_approval_execute(zorvik::test::program_broker(), held->proposal_id,
                                                  (*review)["challenge"].get<std::string>(), std::nullopt, env);
  ASSERT_TRUE(ran) << ran.error().code << ": " << ran.error().message;
  EXPECT_EQ((*ran)["toolName"], "mcp.call");
  // The server adds "Echo: " itself, so this text shows that the argument "hi" arrived and the
  // reply came back.
  EXPECT_EQ((*ran)["output"]["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(decision_of(held->proposal_id), "executed");
}

}  // namespace
}  // namespace zorvik::mcp
