// A whole turn reads the account credential from the store once, whether it comes through the
// turn core (whose selection event names the tenant) or straight into the engine's entry, with
// the same answer; and the read is the turn's own: a credential replaced in the store between two
// turns is what the second turn is admitted with.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/agent/broker_services.h"
#include "core/agent/turn_core.h"
#include "core/engine/whole_turn_home.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::engine {
namespace {

using test::answer;
using test::kPlanTimeNow;
using test::kRespond;
using CredentialReadsTest = test::WholeTurnHome;

const TurnLoopServices& credential_turn_services() {
  static const TurnLoopServices services = agent::broker_turn_services();
  return services;
}

std::uint64_t account_reads() { return foundation::credential_store_reads(foundation::bearer_target()); }

// The two ways a turn starts: the agent front's core, and the engine's entry called directly.
Result<TurnResult> run_through_core(const std::string& text, const std::string& turn_id) {
  agent::TurnRequest request;
  request.prompt = text;
  request.session_id = "session-1";
  request.turn_id = turn_id;
  request.provenance = zorvik::test::unsealed_desktop_turn(text, "session-1", turn_id).provenance;
  return agent::send_turn_core(std::move(request));
}

Result<TurnResult> run_through_entry(const std::string& text, const std::string& turn_id) {
  return execute_agent_session_turn(zorvik::test::unsealed_desktop_turn(text, "session-1", turn_id),
                                    credential_turn_services());
}

TEST_F(CredentialReadsTest, EveryWayIntoATurnReadsTheStoreOnceAndAnswersAlike) {
  const struct {
    const char* name;
    std::function<Result<TurnResult>(const std::string&, const std::string&)> run;
    bool selection_event;
  } ways[] = {{"turn core", run_through_core, true}, {"engine entry", run_through_entry, false}};
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string turn_id = "turn-reads-" + std::to_string(++n);
    proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
    const std::uint64_t before = account_reads();
    auto result = way.run("What time is it?", turn_id);
    ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(account_reads() - before, 1u);
    EXPECT_EQ(result->text, "It is ten past ten.");
    EXPECT_EQ(result->status, "completed");
    ASSERT_EQ(result->receipts.size(), 1u);
    EXPECT_EQ(result->receipts[0]["toolName"], "time.now");
    EXPECT_EQ(terminal(turn_id).tenant_id, authority::kTenant);

    bool found = false;
    for (const Json& event : audit_of("agent.runtime_backend.selected")) {
      if (event["details"]["turnId"] != turn_id) continue;
      found = true;
      EXPECT_EQ(event["tenantId"], authority::kTenant);
    }
    EXPECT_EQ(found, way.selection_event);
  }
}

TEST_F(CredentialReadsTest, ACredentialReplacedBetweenTurnsIsWhatTheNextTurnIsAdmittedWith) {
  proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
  auto first = run_through_core("What time is it?", "turn-before-change");
  ASSERT_TRUE(first.has_value()) << first.error().code << ": " << first.error().message;

  // Another account signed in: the web API still answers for the first tenant, so the second
  // turn must be refused, not admitted with the credential the first turn read.
  ASSERT_TRUE(foundation::save_account_credential("tenant-other", "bearer-token-other-0123456789"));
  const std::uint64_t before = account_reads();
  auto second = run_through_core("What time is it?", "turn-after-change");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "authority_tenant_mismatch");
  EXPECT_EQ(account_reads() - before, 1u);
  for (const Json& event : audit_of("agent.runtime_backend.selected")) {
    if (event["details"]["turnId"] == "turn-after-change") {
      EXPECT_EQ(event["tenantId"], "tenant-other");
    }
  }
}

}  // namespace
}  // namespace zorvik::engine
