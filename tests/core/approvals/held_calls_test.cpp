// The four verbs of the held calls against real held calls, a fresh native authority from the
// loopback web API, a real ledger and the audit log: a decision made before or during the wait
// reaches the turn, a decision racing the deadline either reaches the turn or finds the call
// withdrawn (never both), a decision already running the call outlasts the deadline, the turn's
// stop withdraws the call, the auto-decision runs the call or leaves it to the owner, and racing
// decisions run a call exactly once.
#include "core/broker/held_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <stop_token>
#include <thread>

#include "core/approvals/approvals_fixture.h"
#include "core/foundation/input_halt.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::approvals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HeldCallVerbs : public ApprovalsHome {
 protected:
  broker::HeldCalls& calls = test::program_broker().held_calls();

  std::string challenge_of(const std::string& id) {
    auto review = calls.review(id, env);
    EXPECT_TRUE(review) << review.error().code << ": " << review.error().message;
    return review ? review->challenge : std::string();
  }
  Result<broker::MaterialDecision> approve(const std::string& id, const std::string& challenge) {
    return calls.decide(id, broker::Approval{challenge, std::nullopt}, env);
  }
  static std::string kind_of(const std::optional<broker::MaterialDecision>& decision) {
    if (!decision) return "none";
    if (std::holds_alternative<broker::MaterialDecisionExecuted>(*decision)) return "executed";
    if (const auto* failed = std::get_if<broker::MaterialDecisionFailed>(&*decision))
      return "failed:" + failed->error.code;
    return "denied";
  }
  // Makes the played delete stop after its effect until `release` is set; `entered` tells when.
  void block_deletes() {
    during_delete = [this] {
      entered = true;
      while (!release) std::this_thread::sleep_for(2ms);
    };
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::stop_source never;
};

TEST_F(HeldCallVerbs, ADecisionMadeBeforeOrDuringTheWaitReachesTheTurnAndIsTakenOnce) {
  // Denied before the turn waits: the wait ends at its first look.
  const std::string early = hold_delete("early.txt", "turn-early");
  auto denied = calls.decide(early, broker::Denial{}, env);
  ASSERT_TRUE(denied) << denied.error().code;
  EXPECT_EQ(kind_of(*denied), "denied");
  auto again = calls.decide(early, broker::Denial{}, env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "approval_not_found");
  EXPECT_EQ(kind_of(calls.await(early, platform::Clock::now() + 10s, never.get_token()).decision), "denied");
  EXPECT_EQ(kind_of(broker::test_seams::recorded_decision(test::program_broker().held_calls(), early)), "none")
      << "the turn took it";
  EXPECT_TRUE(fs::exists(home.path() / "early.txt"));

  // Approved while the turn waits: the wait wakes with the call's result.
  const std::string later = hold_delete("later.txt", "turn-later");
  const std::string challenge = challenge_of(later);
  std::jthread owner([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(approve(later, challenge));
  });
  const auto start = platform::Clock::now();
  auto awaited = calls.await(later, start + 60s, never.get_token());
  ASSERT_EQ(kind_of(awaited.decision), "executed");
  EXPECT_EQ(std::get<broker::MaterialDecisionExecuted>(*awaited.decision).result.tool_name, "files.deletePermanent");
  EXPECT_LT(platform::Clock::now() - start, 30s);
  EXPECT_FALSE(fs::exists(home.path() / "later.txt"));
  EXPECT_EQ(deletions.load(), 1);
}

// The owner approves at about the moment the turn stops waiting: either the turn receives the
// result of the call that ran, or the call was withdrawn and the approval runs nothing.
TEST_F(HeldCallVerbs, ADecisionRacingTheDeadlineEitherReachesTheTurnOrFindsTheCallWithdrawn) {
  int executed = 0;
  int withdrawn = 0;
  constexpr int kRounds = 5;  // each round takes two fresh authorities, which the account service rate-limits
  int decided_in_time = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "race-" + std::to_string(round) + ".txt";
    const std::string id = hold_delete(name, "turn-race-" + std::to_string(round));
    const std::string challenge = challenge_of(id);
    const auto deadline = platform::Clock::now() + 40ms;
    Result<broker::MaterialDecision> decided = fail(Error{"not_run", ""});
    std::jthread owner([&, round] {
      std::this_thread::sleep_until(deadline - 12ms + std::chrono::milliseconds(5 * round));
      decided = approve(id, challenge);
    });
    auto awaited = calls.await(id, deadline, never.get_token());
    owner.join();
    const bool gone = !fs::exists(home.path() / name);
    if (awaited.decision) {
      // The turn receives what the owner was answered, and the file is gone when the call ran.
      EXPECT_EQ(kind_of(awaited.decision), decided ? "executed" : "failed:" + decided.error().code);
      EXPECT_EQ(gone, decided.has_value());
      executed += gone ? 1 : 0;
      ++decided_in_time;
    } else {
      EXPECT_TRUE(awaited.timed_out);
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().code, "approval_not_found");
      EXPECT_FALSE(gone) << "the turn was told it expired, so nothing may have run";
      EXPECT_EQ(step_up_audits().back(), "denied:proposal_expired");
      ++withdrawn;
    }
    EXPECT_EQ(kind_of(broker::test_seams::recorded_decision(test::program_broker().held_calls(), id)), "none");
  }
  EXPECT_EQ(deletions.load(), executed);
  EXPECT_EQ(decided_in_time + withdrawn, kRounds);
}

TEST_F(HeldCallVerbs, ADecisionAlreadyRunningTheCallIsWaitedForPastTheDeadline) {
  const std::string id = hold_delete("slow.txt", "turn-slow");
  const std::string challenge = challenge_of(id);
  block_deletes();
  std::jthread owner([&] { EXPECT_TRUE(approve(id, challenge)); });
  ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, 60));

  std::atomic<bool> waiting_done{false};
  broker::AwaitedDecision awaited;
  std::jthread turn([&] {
    awaited = calls.await(id, platform::Clock::now() + 20ms, never.get_token());
    waiting_done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(waiting_done.load()) << "the turn gave up on a call that is running";
  release = true;
  turn.join();
  EXPECT_EQ(kind_of(awaited.decision), "executed");
  EXPECT_FALSE(awaited.timed_out);
}

TEST_F(HeldCallVerbs, TheTurnsStopWithdrawsTheCallOrDropsTheDecisionThatIsStillRunning) {
  // Stopped while the call waits for the owner: it is withdrawn and the prompt closed.
  const std::string id = hold_delete("stop.txt", "turn-stop");
  const std::string challenge = challenge_of(id);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  auto awaited = calls.await(id, platform::Clock::now() + 60s, stop.get_token());
  EXPECT_FALSE(awaited.decision.has_value());
  EXPECT_FALSE(awaited.timed_out);
  EXPECT_EQ(step_up_audits().back(), "denied:turn_cancelled");
  EXPECT_TRUE(foundation::ensure_input_permitted().has_value()) << "the approval prompt was closed";
  auto late = approve(id, challenge);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "approval_not_found");
  EXPECT_TRUE(fs::exists(home.path() / "stop.txt"));

  // Stopped while the owner's approval runs the call: the turn ends at once, the approval
  // finishes, and its outcome is kept for nobody.
  const std::string running = hold_delete("running.txt", "turn-running");
  const std::string running_challenge = challenge_of(running);
  block_deletes();
  Result<broker::MaterialDecision> decided = fail(Error{"not_run", ""});
  std::jthread owner([&] { decided = approve(running, running_challenge); });
  ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, 60));
  std::stop_source stop_now;
  stop_now.request_stop();
  EXPECT_FALSE(calls.await(running, platform::Clock::now() + 60s, stop_now.get_token()).decision.has_value());
  release = true;
  owner.join();
  EXPECT_TRUE(decided) << decided.error().code;
  EXPECT_EQ(kind_of(broker::test_seams::recorded_decision(test::program_broker().held_calls(), running)), "none");
  EXPECT_FALSE(broker::test_seams::held_entry(test::program_broker().held_calls(), running).has_value());
}

TEST_F(HeldCallVerbs, TheAutoDecisionRunsTheCallOnlyUnderAStandingApprovalAndLeavesNothingToAwait) {
  const std::string id = hold_delete("auto.txt", "turn-auto");
  std::string asked;
  const auto withdrawn = [&](std::string_view tool) {
    asked = tool;
    return false;
  };
  const auto standing = [](std::string_view) { return true; };

  // Withdrawn (or never given): the call stays held for the owner, as a value, not an error.
  auto left = calls.auto_decide(id, withdrawn, env);
  EXPECT_TRUE(std::holds_alternative<broker::LeftToOwner>(left));
  EXPECT_EQ(asked, "files.deletePermanent");
  EXPECT_TRUE(broker::test_seams::held_entry(test::program_broker().held_calls(), id).has_value());

  const std::size_t mark = audit_lines().size();
  auto ran = calls.auto_decide(id, standing, env);
  ASSERT_TRUE(std::holds_alternative<broker::MaterialDecisionExecuted>(ran));
  EXPECT_FALSE(fs::exists(home.path() / "auto.txt"));
  EXPECT_EQ(step_up_audits(mark),
            (std::vector<std::string>{"satisfied:owner_standing_auto_approval", "consumed:effect_completed"}));
  EXPECT_FALSE(broker::test_seams::held_entry(test::program_broker().held_calls(), id).has_value());
  EXPECT_EQ(kind_of(broker::test_seams::recorded_decision(test::program_broker().held_calls(), id)), "none");
  auto after = calls.auto_decide(id, standing, env);
  ASSERT_TRUE(std::holds_alternative<broker::MaterialDecisionFailed>(after));
  EXPECT_EQ(std::get<broker::MaterialDecisionFailed>(after).error.code, "approval_not_found");

  // The owner decided first: the decision is the turn's to await, whatever the standing approval.
  const std::string owned = hold_delete("owned.txt", "turn-owned");
  ASSERT_TRUE(calls.decide(owned, broker::Denial{}, env));
  EXPECT_TRUE(std::holds_alternative<broker::LeftToOwner>(calls.auto_decide(owned, standing, env)));
  EXPECT_EQ(kind_of(calls.await(owned, platform::Clock::now() + 10s, never.get_token()).decision), "denied");
  EXPECT_TRUE(fs::exists(home.path() / "owned.txt"));
  EXPECT_EQ(deletions.load(), 1);
}

// The owner's approval and the standing auto-approval race for the same call, and two owners'
// approvals race each other: the call runs once, and the loser learns that it was taken.
TEST_F(HeldCallVerbs, ConcurrentDecisionsOfOneCallRunItExactlyOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string id =
        hold_delete("twice-" + std::to_string(round) + ".txt", "turn-twice-" + std::to_string(round));
    const std::string challenge = challenge_of(id);
    std::latch start(3);
    std::atomic<int> ran{0};
    std::atomic<int> lost{0};
    auto owner = [&] {
      start.arrive_and_wait();
      auto decided = approve(id, challenge);
      if (decided)
        ++ran;
      else if (decided.error().code == "approval_not_found")
        ++lost;
    };
    auto turn = [&] {
      start.arrive_and_wait();
      auto decided = calls.auto_decide(
          id, [](std::string_view) { return true; }, env);
      if (std::holds_alternative<broker::MaterialDecisionExecuted>(decided))
        ++ran;
      else if (std::holds_alternative<broker::LeftToOwner>(decided))
        ++lost;
    };
    {
      std::jthread first(owner);
      std::jthread second(owner);
      std::jthread third(turn);
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(lost.load(), 2);
    EXPECT_EQ(deletions.load(), round + 1);
  }
}

}  // namespace
}  // namespace zorvik::approvals
