// The nightly system task: its compiled-in goal, how the start puts it in place (created,
// updated, left alone, never re-enabled), the next 03:00 on the local clock across clock
// changes, and the loop's lines on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "core/scheduled_tasks/sleep_cycle.h"
#include "core/scheduled_tasks/system_task.h"
#include "platform/local_time.h"
#include "support/test_support.h"

namespace zorvik::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSystemJan1 = 1'767'225'600;  // 1 January 2026, 00:00 UTC

// Counts line feeds, so a last line without one would not be counted.
std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SystemTask, TheGoalIsTheSixtyEightLinesOfTheSleepCycle) {
  const std::string_view goal = sleep_cycle_goal();
  // Together with the check for a final line feed, this means exactly 68 complete lines with no
  // loose text after them.
  EXPECT_EQ(line_count(goal), 68u);
  EXPECT_EQ(goal.size(), 3426u);
  EXPECT_EQ(goal.back(), '\n');
  EXPECT_EQ(goal.substr(0, goal.find('\n')), "Run the nightly sleep cycle (system-scheduled, 3am local).");
  // The digest covers every byte, so any edit of the goal needs a new digest here, and usually a
  // new size as well.
  EXPECT_EQ(sha256_hex_text(goal), "37394187cf1f13b181126baaa421157446fd98eff8524c14ff7fb3c28509e7ae");
}

TEST(SystemTask, TheStartPutsItInPlaceAndLeavesTheUsersChoices) {
  test::TempDir dir;
  const fs::path file = dir.path() / "sleep-cycle-system.json";
  // With the local clock on UTC, 03:00 is three hours after midnight UTC, and the times below can
  // be plain sums.
  test::ScopedEnv utc("TZ", "UTC");
  // The current time is an argument, so the test can move through the day without waiting.
  auto created = ensure_system_task(dir.path(), kSystemJan1);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, SystemTaskOutcome::Created);
  auto task = *scheduled_task_load(dir.path(), kSystemTaskId);
  EXPECT_EQ(task.scheduleExpr, "daily at 03:00");
  EXPECT_EQ(task.goal, sleep_cycle_goal());
  EXPECT_TRUE(task.enabled);
  EXPECT_EQ(task.notes, std::string(kSystemTaskNotes));
  EXPECT_EQ(task.nextRunAt, kSystemJan1 + 3 * 3600);

  const std::string bytes = test::read_text_file(file);
  // The write time is kept besides the bytes because a rewrite with the same content would show
  // only there.
  const auto written = fs::last_write_time(file);
  // Fifty seconds later nothing differs from the compiled-in task, so the call must leave the file
  // unwritten.
  EXPECT_EQ(ensure_system_task(dir.path(), kSystemJan1 + 50),
            Result<SystemTaskOutcome>(SystemTaskOutcome::AlreadyCanonical));
  EXPECT_EQ(test::read_text_file(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);

  // The user's changes of schedule or goal are put back; disabling, notes and counters stay.
  struct Edit {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*apply)(ScheduledTask&);
  };
  const Edit edits[] = {
      {"another time", [](ScheduledTask& t) { t.scheduleExpr = "daily at 04:00"; }},
      {"goal without its last line feed", [](ScheduledTask& t) { t.goal.pop_back(); }},
  };
  // Both rounds work on the same file, so the second starts from the disabled task the first one
  // left.
  for (const Edit& edit : edits) {
    ScheduledTask changed = *scheduled_task_load(dir.path(), kSystemTaskId);
    edit.apply(changed);
    changed.enabled = false;
    changed.notes = "mine";
    changed.runCount = 7;
    // A time far in the past: if the update kept it, the task would look long overdue.
    changed.nextRunAt = 1;
    ASSERT_TRUE(scheduled_task_save(dir.path(), changed, kSystemJan1 + 60));
    // It is 04:00 and today's 03:00 has passed, so the new next run is tomorrow's, 86400 + 10800
    // seconds after midnight of 1 January.
    EXPECT_EQ(ensure_system_task(dir.path(), kSystemJan1 + 4 * 3600),
              Result<SystemTaskOutcome>(SystemTaskOutcome::Updated))
        << edit.name;
    const ScheduledTask after = *scheduled_task_load(dir.path(), kSystemTaskId);
    EXPECT_EQ(after.scheduleExpr, "daily at 03:00") << edit.name;
    EXPECT_EQ(after.goal, sleep_cycle_goal()) << edit.name;
    EXPECT_FALSE(after.enabled) << edit.name;
    EXPECT_EQ(after.notes, "mine") << edit.name;
    EXPECT_EQ(after.runCount, 7u) << edit.name;
    EXPECT_EQ(after.nextRunAt, kSystemJan1 + 86'400 + 3 * 3600) << edit.name;
    // The second call finds nothing to put back. A disabled task with its own notes still counts
    // as canonical; otherwise each start would write it again.
    EXPECT_EQ(ensure_system_task(dir.path(), kSystemJan1 + 5 * 3600),
              Result<SystemTaskOutcome>(SystemTaskOutcome::AlreadyCanonical))
        << edit.name;
  }
  // A file that cannot be read is replaced by a fresh task and reported as Created. This is the
  // one case here where a disabled task ends up enabled.
  test::write_private_file(file, "not json");
  EXPECT_EQ(ensure_system_task(dir.path(), kSystemJan1), Result<SystemTaskOutcome>(SystemTaskOutcome::Created));
  EXPECT_TRUE(scheduled_task_load(dir.path(), kSystemTaskId)->enabled);
}

struct LocalCase {
  const char* zone;
  std::uint64_t after;
  std::uint64_t next;
  const char* why;
};

TEST(SystemTask, ItsNextRunIsThreeOClockOnTheLocalClock) {
  // A zone an hour ahead of UTC (two in summer) whose clock jumps from 03:00 to 04:00 on the last
  // Sunday of March and falls back from 04:00 to 03:00 on the last Sunday of October.
  const char* jumpy = "XST-1XDT,M3.5.0/3,M10.5.0/4";
  // The spring cases start at 12:00 UTC on 28 March, the autumn ones at 12:00 UTC on 24 October.
  // On 25 October the first 03:00 is 01:00 UTC, still two hours ahead. One second later the answer
  // is 03:00 on the 26th, now 02:00 UTC, so those two runs lie 25 hours apart.
  const LocalCase cases[] = {
      {"Europe/Berlin", kSystemJan1, kSystemJan1 + 2 * 3600, "03:00 CET is 02:00 UTC"},
      {"Europe/Berlin", 1'774'699'200, 1'774'746'000, "the spring day: 03:00 CEST is 01:00 UTC"},
      {"UTC", kSystemJan1 + 3 * 3600, kSystemJan1 + 3 * 3600, "at 03:00 itself"},
      {jumpy, 1'774'699'200, 1'774'749'600, "no 03:00 on 29 March: the first minute after the jump, 04:00"},
      {jumpy, 1'792'843'200, 1'792'890'000, "two 03:00 on 25 October: the first"},
      {jumpy, 1'792'890'001, 1'792'980'000, "after the first 03:00, the second does not count"},
  };
  for (const LocalCase& c : cases) {
    // Set anew for each row and dropped at the end of the round, so no zone carries over into the
    // next case.
    test::ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(next_local_three_am(c.after), c.next) << c.zone << ": " << c.why;
  }
  // Only the system task with its own schedule keeps the local clock; every other task is UTC.
  test::ScopedEnv zone("TZ", "Europe/Berlin");
  ScheduledTask system;
  system.id = std::string(kSystemTaskId);
  system.scheduleExpr = std::string(kSystemTaskExpr);
  // In January Berlin is one hour ahead, so 03:00 there is 02:00 UTC.
  EXPECT_EQ(next_run_of(system, kSystemJan1), kSystemJan1 + 2 * 3600);
  ScheduledTask other = system;
  other.id = "st_0123456789ab";
  // The same expression under another id means 03:00 UTC, an hour later, although the local zone
  // is unchanged.
  EXPECT_EQ(next_run_of(other, kSystemJan1), kSystemJan1 + 3 * 3600);
  other.scheduleExpr = "every week";
  // An expression that does not parse gives no next run and no error.
  EXPECT_EQ(next_run_of(other, kSystemJan1), std::nullopt);
}

// Runs the loop with a tick every 5 ms for `for_ms`, stops it, and gives its lines.
std::string loop_lines(int for_ms) {
  SleepCycleTiming timing;
  // Without a first wait the loop can tick at once, which keeps the short runs below useful.
  timing.first_wait = std::chrono::milliseconds(0);
  timing.period = std::chrono::milliseconds(5);
  testing::internal::CaptureStderr();
  {
    // Leaving the inner block destroys the jthread, which asks the loop to stop and joins it. Only
    // then is standard error read, so no line can arrive late.
    std::jthread loop([&](std::stop_token stop) { run_sleep_cycle_loop(stop, timing); });
    std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
  }
  return testing::internal::GetCapturedStderr();
}

TEST(SystemTask, TheLoopSaysWhatItDid) {
  {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    test::ScopedEnv zone("TZ", "Europe/Berlin");
    const std::string lines = loop_lines(50);
    // Only the start of the output is compared, as later ticks may add lines of their own.
    EXPECT_EQ(lines.rfind("[sleep-scheduler] system task: Created (next fire: 3am local)\n", 0), 0u) << lines;
    const auto task = scheduled_task_load(home.path() / ".zorvik-studio" / "scheduled-tasks", kSystemTaskId);
    ASSERT_TRUE(task);
    // Converts the stored instant back to Berlin time, so the check holds in winter and in summer
    // alike.
    const auto local = platform::local_time_at(static_cast<std::int64_t>(*task->nextRunAt));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->civil.hour, 3);
    EXPECT_EQ(local->civil.minute, 0);
    // The same home is used again, so the second loop finds the task the first one created.
    EXPECT_EQ(loop_lines(20).rfind("[sleep-scheduler] system task: AlreadyCanonical (next fire: 3am local)\n", 0), 0u);
  }
  // Both variables are cleared because the folder can be found through either; the message
  // expected below names the two together.
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  // Far longer than the 5 ms period, so that at least two ticks fit in even on a slow machine.
  const std::string lines = loop_lines(300);
  EXPECT_EQ(lines.rfind("[sleep-scheduler] failed to ensure system task: io HOME/USERPROFILE not set \u2014 agent will "
                        "not run nightly self-heal until next boot\n",
                        0),
            0u)
      << lines;
  const std::string tick_error = "[scheduled-tasks] tick error: io HOME/USERPROFILE not set\n";
  std::size_t errors = 0;
  for (auto at = lines.find(tick_error); at != std::string::npos; at = lines.find(tick_error, at + 1)) ++errors;
  // More than one tick error shows that the loop keeps going after the failed start and after a
  // failed tick.
  EXPECT_GE(errors, 2u) << lines;
  // The first line's length plus the counted errors must make up the whole output, which leaves no
  // room for any other text.
  EXPECT_EQ(lines.size(), lines.find('\n') + 1 + errors * tick_error.size()) << "nothing but those lines: " << lines;
}

}  // namespace
}  // namespace zorvik::scheduled_tasks
