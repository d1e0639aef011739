// The held calls without an owner: holding purges what expired before the call and replaces a
// call under the same id; the list and the broker session's lookup show only calls still held;
// a turn that gives up waiting, at its deadline or at its stop, withdraws the call.
#include "core/broker/held_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace zorvik::broker {
namespace {

using namespace std::chrono_literals;

MaterialProposal proposal(std::string id, std::uint64_t expires_at_ms, std::string summary = "card") {
  MaterialProposal p;
  p.proposal_id = std::move(id);
  p.expires_at_ms = expires_at_ms;
  p.summary = std::move(summary);
  p.sequence = 1;
  return p;
}

class HeldCallsTest : public ::testing::Test {
 protected:
  // Each test holds its calls in a broker of its own; none of them runs a tool.
  Broker broker{toolkit::ToolTable()};
  HeldCalls& calls = broker.held_calls();
  std::vector<std::string> listed(std::uint64_t now_ms) {
    std::vector<std::string> ids;
    for (const HeldCallView& view : calls.list(now_ms)) ids.push_back(view.id);
    return ids;
  }
};

TEST_F(HeldCallsTest, HoldingPurgesOnlyWhatExpiredBeforeTheCallAndReplacesTheSameId) {
  LocalToolInvocation invocation;
  invocation.tool_name = "files.deletePermanent";
  invocation.broker_session_id = "turn-1";
  calls.hold(proposal("a", 999), invocation, 500);
  calls.hold(proposal("b", 1000), invocation, 500);
  calls.hold(proposal("c", 5000, "first"), invocation, 500);
  calls.hold(proposal("c", 5000, "second"), invocation, 1000);

  // "a" expired before 1000; "b" expires exactly then and stays.
  EXPECT_EQ(listed(1000), (std::vector<std::string>{"b", "c"}));
  const auto c = test_seams::held_entry(calls, "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->proposal.summary, "second");
  EXPECT_EQ(c->invocation.tool_name, "files.deletePermanent");
  EXPECT_FALSE(c->challenge.has_value());
  EXPECT_EQ(c->challenge_expires_at_ms, 0u);

  const auto found = calls.find("turn-1", 1, 1001);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->proposal_id, "c") << "b expired before 1001";
  EXPECT_FALSE(calls.find("turn-2", 1, 1001).has_value());
  EXPECT_EQ(listed(1001), (std::vector<std::string>{"c"})) << "a lookup leaves the call held";
}

TEST_F(HeldCallsTest, ATurnThatGivesUpAtItsDeadlineOrItsStopWithdrawsTheCall) {
  LocalToolInvocation invocation;
  calls.hold(proposal("late", UINT64_MAX), invocation, 0);
  calls.hold(proposal("stopped", UINT64_MAX), invocation, 0);

  std::stop_source never;
  const auto start = platform::Clock::now();
  auto expired = calls.await("late", start + 30ms, never.get_token());
  EXPECT_FALSE(expired.decision.has_value());
  EXPECT_TRUE(expired.timed_out);
  EXPECT_GE(platform::Clock::now() - start, 30ms);
  EXPECT_EQ(listed(0), (std::vector<std::string>{"stopped"}));

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  auto cancelled = calls.await("stopped", platform::Clock::now() + 60s, stop.get_token());
  EXPECT_FALSE(cancelled.decision.has_value());
  EXPECT_FALSE(cancelled.timed_out);
  EXPECT_TRUE(listed(0).empty());
  EXPECT_FALSE(test_seams::held_entry(calls, "stopped").has_value());

  // A withdrawn call is no longer there to decide.
  auto decided = calls.decide("late", Denial{}, default_approval_environment());
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().code, "approval_not_found");
  // An id nothing was held under waits to its deadline all the same.
  EXPECT_TRUE(calls.await("nobody", platform::Clock::now() + 10ms, never.get_token()).timed_out);
}

}  // namespace
}  // namespace zorvik::broker
