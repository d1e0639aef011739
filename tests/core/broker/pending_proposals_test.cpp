// The pending proposal map and the decision map: filing purges what expired before the call and
// replaces an entry under the same id; a decision is never missed, whether it was recorded before
// the wait, during it, or not at all (deadline versus cancel).
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/broker/pending_proposals.h"

namespace zorvik::broker {
namespace {

using namespace std::chrono_literals;

// Sets the three fields these tests need and leaves the rest at their defaults. The expiry is
// compared with the time passed to file_pending_proposal, so no clock is involved.
MaterialProposal proposal(std::string id, std::uint64_t expires_at_ms, std::string summary = "card") {
  MaterialProposal p;
  p.proposal_id = std::move(id);
  p.expires_at_ms = expires_at_ms;
  p.summary = std::move(summary);
  return p;
}

class PendingProposals : public ::testing::Test {
 protected:
  // The map is shared by the whole process, so entries left by an earlier test would upset the
  // size check. The guard is released when SetUp returns, before a test files anything.
  void SetUp() override {
    auto guard = lock_material_proposals();
    guard.map().clear();
  }
};

TEST_F(PendingProposals, FilingPurgesOnlyWhatExpiredBeforeTheCallAndReplacesTheSameId) {
  broker::LocalToolInvocation invocation;
  invocation.tool_name = "files.deletePermanent";
  file_pending_proposal(proposal("a", 999), invocation, 500);
  file_pending_proposal(proposal("b", 1000), invocation, 500);
  file_pending_proposal(proposal("c", 5000, "first"), invocation, 500);
  // At 500 none of the three had expired. This call moves the time on to 1000, so it both purges
  // and replaces "c".
  file_pending_proposal(proposal("c", 5000, "second"), invocation, 1000);

  auto guard = lock_material_proposals();
  ASSERT_EQ(guard.map().size(), 2u);  // "a" expired before 1000; "b" expires exactly then and stays
  EXPECT_TRUE(guard.map().contains("b"));
  // Refers to the entry inside the map, so it must not be read after "c" is removed below.
  const auto& c = guard.map().at("c");
  EXPECT_EQ(c.proposal.summary, "second");
  EXPECT_EQ(c.invocation.tool_name, "files.deletePermanent");
  EXPECT_FALSE(c.challenge.has_value());
  EXPECT_EQ(c.challenge_expires_at_ms, 0u);

  auto taken = remove_material_proposal(guard, "c");
  ASSERT_TRUE(taken.has_value());
  // The first removal hands the entry over, so the same proposal cannot be taken twice.
  EXPECT_FALSE(remove_material_proposal(guard, "c").has_value());
}

TEST(MaterialDecisions, ADecisionRecordedBeforeTheWaitIsFoundAtTheFirstLook) {
  record_material_decision("early", MaterialDecisionDenied{});
  // No stop is requested on this source, so a missed decision would end in a timeout after ten
  // seconds.
  std::stop_source never;
  auto awaited = await_material_decision("early", platform::Clock::now() + 10s, never.get_token());
  ASSERT_TRUE(awaited.decision.has_value());
  EXPECT_TRUE(std::holds_alternative<MaterialDecisionDenied>(*awaited.decision));
  forget_material_decision("early");
  EXPECT_FALSE(peek_material_decision("early").has_value());
}

TEST(MaterialDecisions, ADecisionFromAnotherThreadWakesTheWaiter) {
  std::stop_source never;
  std::jthread decider([] {
    // The pause makes it likely that the main thread is already waiting. If it is not, the
    // decision is found at the first look, and the test still passes.
    std::this_thread::sleep_for(50ms);
    record_material_decision(
        "later", MaterialDecisionExecuted{CallResult{"files.delete", Json{{"deleted", true}}, "", "", "", ""}});
  });
  const auto start = platform::Clock::now();
  auto awaited = await_material_decision("later", start + 60s, never.get_token());
  ASSERT_TRUE(awaited.decision.has_value());
  auto* executed = std::get_if<MaterialDecisionExecuted>(&*awaited.decision);
  ASSERT_NE(executed, nullptr);
  EXPECT_EQ(executed->result.output.at("deleted"), true);
  // Half the deadline: a waiter that missed the wake-up and slept on to 60 s would fail here.
  EXPECT_LT(platform::Clock::now() - start, 30s);
  forget_material_decision("later");
}

TEST(MaterialDecisions, TheDeadlineTimesOutAndTheCancelDoesNot) {
  std::stop_source never;
  auto expired = await_material_decision("nobody", platform::Clock::now() + 30ms, never.get_token());
  EXPECT_FALSE(expired.decision.has_value());
  EXPECT_TRUE(expired.timed_out);

  std::stop_source cancel;
  // Declared after cancel, so it is joined before the stop source it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel.request_stop();
  });
  auto cancelled = await_material_decision("nobody", platform::Clock::now() + 60s, cancel.get_token());
  EXPECT_FALSE(cancelled.decision.has_value());
  EXPECT_FALSE(cancelled.timed_out);
  forget_material_decision("nobody");
}

}  // namespace
}  // namespace zorvik::broker
