// The shared runtime: tasks, cancellation on drop, waits that honour stop tokens, Watch and
// Channel semantics that the emergency stop and the command line rely on.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::platform {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnedTaskRunsAndJoins) {
  std::atomic<int> ran{0};
  auto handle = spawn("test-task", [&](std::stop_token) { ran = 1; });
  ASSERT_TRUE(handle.valid());
  EXPECT_TRUE(handle.join(Clock::now() + 5s));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(handle.done());
}

TEST(Runtime, DroppingAHandleStopsItsTaskButDetachedTasksRunOn) {
  std::atomic<bool> stopped{false};
  Channel<int> finished;
  {
    auto handle = spawn("cancelled", [&](std::stop_token stop) {
      stopped = !sleep_for(30s, stop);
      finished.send(1);
    });
  }
  ASSERT_EQ(finished.recv({}, Clock::now() + 5s).status, RecvStatus::value);
  EXPECT_TRUE(stopped.load());

  std::atomic<bool> completed{false};
  {
    auto handle = spawn("detached", [&](std::stop_token stop) {
      completed = sleep_for(50ms, stop);
      finished.send(2);
    });
    handle.detach();
  }
  ASSERT_EQ(finished.recv({}, Clock::now() + 5s).status, RecvStatus::value);
  EXPECT_TRUE(completed.load());
}

TEST(Runtime, BlockingPoolNeverStarvesTheWorkers) {
  // Park more blocking tasks than there are workers; a worker task must still run.
  const unsigned blockers = std::thread::hardware_concurrency() + 4;
  std::stop_source release;
  std::vector<TaskHandle> handles;
  for (unsigned i = 0; i < blockers; ++i) {
    handles.push_back(
        spawn_blocking("blocker", [token = release.get_token()](std::stop_token) { sleep_for(30s, token); }));
  }
  auto worker = spawn("worker", [](std::stop_token) {});
  EXPECT_TRUE(worker.join(Clock::now() + 5s));
  EXPECT_GE(running_task_names().size(), blockers);
  release.request_stop();
  for (auto& h : handles) EXPECT_TRUE(h.join(Clock::now() + 5s));
}

TEST(Runtime, BlockingTasksPushedTogetherOntoOneIdleThreadEachRun) {
  // Leave one idle thread in the pool, then push a task that blocks and one that must not wait for it.
  spawn_blocking("warm", [](std::stop_token) {}).join(Clock::now() + 5s);
  std::this_thread::sleep_for(50ms);
  std::stop_source release;
  auto blocker = spawn_blocking("blocker", [token = release.get_token()](std::stop_token) { sleep_for(30s, token); });
  auto quick = spawn_blocking("quick", [](std::stop_token) {});
  EXPECT_TRUE(quick.join(Clock::now() + 2s));
  release.request_stop();
  EXPECT_TRUE(blocker.join(Clock::now() + 5s));
}

TEST(Runtime, NamedThreadNamesAreCutToFifteenBytes) {
  char name[32] = {};
  auto thread = start_named_thread("zorvik-local-ipc-listener",
                                   [&](std::stop_token) { pthread_getname_np(pthread_self(), name, sizeof name); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_STREQ(name, "zorvik-local-ip");
}

TEST(Watch, EveryWaiterWakesOnEveryPublish) {
  Watch<int> watch(0);
  constexpr int kWaiters = 6;
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&](std::stop_token stop) {
      auto changed = watch.wait_changed(0, stop, Clock::now() + 5s);
      if (changed && changed->second == 7) ++woke;
    });
  }
  std::this_thread::sleep_for(50ms);
  watch.publish(7);
  waiters.clear();  // joins
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_EQ(watch.current().first, 1u);
}

TEST(Watch, WaitEndsOnStopOrDeadlineWithoutAChange) {
  Watch<int> watch(0);
  EXPECT_FALSE(watch.wait_changed(0, {}, Clock::now() + 20ms).has_value());
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(watch.wait_changed(0, source.get_token()).has_value());
  watch.publish(1);
  // A change that happened before the wait began is seen at once.
  EXPECT_TRUE(watch.wait_changed(0, {}, Clock::now()).has_value());
}

TEST(Channel, DeliversInOrderAndReportsCloseTimeoutAndStop) {
  Channel<int> channel;
  channel.send(1);
  channel.send(2);
  EXPECT_EQ(*channel.recv().value, 1);
  EXPECT_EQ(*channel.recv().value, 2);
  EXPECT_EQ(channel.recv({}, Clock::now() + 10ms).status, RecvStatus::timeout);
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(channel.recv(source.get_token()).status, RecvStatus::stopped);
  channel.send(3);
  channel.close();
  EXPECT_FALSE(channel.send(4));
  EXPECT_EQ(*channel.recv().value, 3);  // what was sent before the close is still received
  EXPECT_EQ(channel.recv().status, RecvStatus::closed);
}

TEST(Channel, BoundedChannelBlocksSendersUntilThereIsRoom) {
  Channel<int> channel(1);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_FALSE(channel.try_send(2));
  std::jthread sender([&] { channel.send(2); });
  EXPECT_EQ(*channel.recv({}, Clock::now() + 5s).value, 1);
  EXPECT_EQ(*channel.recv({}, Clock::now() + 5s).value, 2);
}

// Blocking work waited for until a deadline or a stop: the value when it comes in time, else the
// task is asked to stop through its own token and abandoned; an exception is reported, not lost.
TEST(BlockingUntil, AnswersTheValueOrAbandonsTheTaskAtTheDeadlineOrTheStop) {
  // Each abandoned task reports here whether its own token was stopped.
  auto abandoned = std::make_shared<Channel<bool>>();
  auto slow = [abandoned](std::stop_token task_stop) {
    const bool interrupted = !sleep_for(30s, task_stop);
    abandoned->send(interrupted);
    return 0;
  };

  auto quick = run_blocking_until<int>(
      "quick", [](std::stop_token) { return 7; }, Clock::now() + 5s);
  EXPECT_EQ(quick.end, BlockingEnd::value);
  EXPECT_EQ(quick.value, 7);

  auto late = run_blocking_until<int>("late", slow, Clock::now() + 50ms);
  EXPECT_EQ(late.end, BlockingEnd::deadline);
  EXPECT_FALSE(late.value.has_value());
  auto late_task = abandoned->recv({}, Clock::now() + 5s);
  ASSERT_EQ(late_task.status, RecvStatus::value);
  EXPECT_TRUE(*late_task.value);

  std::stop_source owner;
  auto stopper = spawn("stopper", [&owner](std::stop_token) {
    std::this_thread::sleep_for(50ms);
    owner.request_stop();
  });
  const auto before = Clock::now();
  auto stopped = run_blocking_until<int>("stopped", slow, std::nullopt, owner.get_token());
  EXPECT_EQ(stopped.end, BlockingEnd::stopped);
  EXPECT_LT(Clock::now() - before, 10s);
  auto stopped_task = abandoned->recv({}, Clock::now() + 5s);
  ASSERT_EQ(stopped_task.status, RecvStatus::value);
  EXPECT_TRUE(*stopped_task.value);

  auto threw = run_blocking_until<int>(
      "threw", [](std::stop_token) -> int { throw std::runtime_error("disk gone"); }, Clock::now() + 5s);
  EXPECT_EQ(threw.end, BlockingEnd::threw);
  EXPECT_EQ(threw.thrown, "disk gone");
}

int allowed_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// A pin holds the calling thread and the threads it starts to one processor, and gives the
// calling thread its processors back when it ends.
TEST(CurrentProcessorPin, HoldsTheThreadAndItsNewThreadsToOneProcessorUntilItEnds) {
  const int before = allowed_processor_count();
  if (before < 2) GTEST_SKIP() << "one processor allowed: nothing to pin";
  int inside = 0;
  int started = 0;
  {
    const CurrentProcessorPin pin;
    inside = allowed_processor_count();
    std::thread([&] { started = allowed_processor_count(); }).join();
  }
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(allowed_processor_count(), before);
}

}  // namespace
}  // namespace zorvik::platform
