// Outbound cancellation leases against the emergency stop: refusal while halted, "halted"
// after an engage (also once released again), "lease_expired" after a plain release, and
// waiters that wake as soon as the stop changes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/foundation/outbound_lease.h"
#include "support/input_halt_reset.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace zorvik::foundation;
using foundation::engage_input_halt;
using foundation::input_halt_release;

const Error kHalted{"halted", "outbound operation cancelled by global halt"};
const Error kExpired{"lease_expired", "outbound operation cancellation lease expired"};

class OutboundLeaseTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_input_halt(); }

  TempDir home;  // the engages append to the audit log
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
};

std::optional<Error> check_error(const OutboundLease& lease) {
  auto checked = check_outbound_lease(lease);
  if (checked) return std::nullopt;
  return checked.error();
}

TEST_F(OutboundLeaseTest, TakingIsRefusedWhileHalted) {
  engage_input_halt("you pressed STOP ALL", false);
  const long watchers = foundation::input_halt_watch().use_count();
  auto lease = take_outbound_lease();
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error(), kHalted);
  EXPECT_EQ(foundation::input_halt_watch().use_count(), watchers);  // no subscription left behind
}

TEST_F(OutboundLeaseTest, OutcomesFollowEngagesAndReleases) {
  auto before_engage_a = take_outbound_lease();
  auto before_engage_b = take_outbound_lease();
  ASSERT_TRUE(before_engage_a && before_engage_b);
  EXPECT_EQ(check_error(*before_engage_a), std::nullopt);

  engage_input_halt("you pressed STOP ALL", false);
  EXPECT_EQ(check_error(*before_engage_a), kHalted);
  EXPECT_EQ(check_error(*before_engage_b), kHalted);

  input_halt_release(nullptr);
  // Released since, but an engage cancelled it: still halted, never revived.
  EXPECT_EQ(check_error(*before_engage_a), kHalted);

  auto after_release = take_outbound_lease();
  ASSERT_TRUE(after_release.has_value());
  EXPECT_EQ(check_error(*after_release), std::nullopt);

  // A release while running makes every outstanding lease expire.
  input_halt_release(nullptr);
  EXPECT_EQ(check_error(*after_release), kExpired);
  EXPECT_EQ(check_error(*before_engage_a), kHalted);

  auto fresh = take_outbound_lease();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(check_error(*fresh), std::nullopt);
  engage_input_halt("halt engaged", false);
  EXPECT_EQ(check_error(*fresh), kHalted);
}

TEST_F(OutboundLeaseTest, HaltedFlagAloneInvalidatesALease) {
  // An engage between its flag change and its cancellation of leases.
  auto lease = take_outbound_lease();
  ASSERT_TRUE(lease.has_value());
  foundation::input_halt_state().halted.store(true);
  EXPECT_EQ(check_error(*lease), kHalted);
}

TEST_F(OutboundLeaseTest, PendingWaitCompletesWhenTheStopChanges) {
  const struct {
    bool engage;
    OutboundStop expected;
  } cases[] = {{true, OutboundStop::halted}, {false, OutboundStop::lease_expired}};
  for (const auto& c : cases) {
    auto lease = take_outbound_lease();
    ASSERT_TRUE(lease.has_value());
    auto waited = std::async(std::launch::async, [&] {
      return poll_input_halt_watch(*lease, {}, platform::Clock::now() + std::chrono::seconds(20));
    });
    // It does not complete while the lease stays valid.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    if (c.engage) {
      engage_input_halt("you pressed STOP ALL", false);
    } else {
      input_halt_release(nullptr);
    }
    EXPECT_EQ(waited.get(), c.expected);
    input_halt_release(nullptr);
  }
}

TEST_F(OutboundLeaseTest, WaitEndsWithoutAnswerWhenStopped) {
  auto lease = take_outbound_lease();
  ASSERT_TRUE(lease.has_value());
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return poll_input_halt_watch(*lease, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  EXPECT_EQ(waited.get(), std::nullopt);
  EXPECT_EQ(check_error(*lease), std::nullopt);
}

// Waits on the race's token until it is stopped (at most a minute), as raced work does.
void wait_for_the_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
}

// Races running side by side each end at their own stop: a deadline earlier than any other
// race's, the caller's stop, and a halt for the race that has neither; a lease already ended
// stops the work before it starts.
TEST_F(OutboundLeaseTest, RacesSideBySideEachEndAtTheirOwnStop) {
  auto lease = take_outbound_lease();
  ASSERT_TRUE(lease.has_value());
  const auto race = [&](platform::Deadline deadline, std::stop_token caller) {
    return std::async(std::launch::async, [&lease, deadline, caller] {
      return run_lease_raced(*lease, deadline, caller, wait_for_the_stop);
    });
  };
  std::stop_source caller;
  auto halted = race(platform::Clock::now() + std::chrono::minutes(1), {});
  auto stopped = race(std::nullopt, caller.get_token());
  // Started after the others, its deadline is the first to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = platform::Clock::now();
  auto timed = race(start + std::chrono::milliseconds(200), {});
  const LeaseRaceEnd timed_end = timed.get();
  EXPECT_TRUE(timed_end.deadline_passed);
  EXPECT_EQ(timed_end.lease_ended, std::nullopt);
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(20));

  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  caller.request_stop();
  const LeaseRaceEnd stopped_end = stopped.get();
  EXPECT_FALSE(stopped_end.deadline_passed);
  EXPECT_EQ(stopped_end.lease_ended, std::nullopt);

  EXPECT_EQ(halted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  engage_input_halt("you pressed STOP ALL", false);
  ASSERT_EQ(halted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const LeaseRaceEnd halted_end = halted.get();
  EXPECT_EQ(halted_end.lease_ended, OutboundStop::halted);
  EXPECT_FALSE(halted_end.deadline_passed);

  bool stopped_at_start = false;
  const LeaseRaceEnd late = run_lease_raced(*lease, std::nullopt, {},
                                            [&](std::stop_token stop) { stopped_at_start = stop.stop_requested(); });
  EXPECT_TRUE(stopped_at_start);
  EXPECT_EQ(late.lease_ended, OutboundStop::halted);
}

}  // namespace
}  // namespace zorvik::test
