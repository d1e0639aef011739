/*
 * Keeps the built-in nightly task in its canonical form and works out when tasks run next. A
 * repair loads the stored record, compares its schedule and goal with the compiled-in ones and
 * saves only on a difference. The local 03:00 is found by stepping through minutes and comparing
 * neighbouring clock readings, which copes with zone changes without any rule about them; UTC is
 * the fallback.
 */
#include "core/scheduled_tasks/system_task.h"

#include "core/scheduled_tasks/schedule_expr.h"
#include "platform/local_time.h"

namespace zorvik::scheduled_tasks {

namespace detail {
extern const std::string_view kSleepCycleGoal;
}

namespace {

constexpr std::int32_t kThreeAmMinute = 3 * 60;
// Two days of minutes: every day has a first minute at or after 03:00.
constexpr std::uint64_t kLocalScanMinutes = 2 * 1440 + 120;

struct LocalMinute {
  std::int32_t year, month, day;
  std::int32_t minute_of_day;
};

std::optional<LocalMinute> local_minute(std::uint64_t t) {
  const auto local = platform::local_time_at(static_cast<std::int64_t>(t));
  if (!local) return std::nullopt;
  return LocalMinute{local->civil.year, local->civil.month, local->civil.day,
                     local->civil.hour * 60 + local->civil.minute};
}

// Answers kNeverRuns rather than failing if the expression does not parse, so callers always get a
// time.
std::uint64_t utc_three_am(std::uint64_t after) {
  const auto expr = parse_schedule_expr(kSystemTaskExpr);
  return expr ? schedule_next_run_after(*expr, after) : kNeverRuns;
}

}  // namespace

std::string_view sleep_cycle_goal() { return detail::kSleepCycleGoal; }

std::string_view system_task_outcome_word(SystemTaskOutcome outcome) {
  switch (outcome) {
    case SystemTaskOutcome::Created:
      return "Created";
    case SystemTaskOutcome::Updated:
      return "Updated";
    case SystemTaskOutcome::AlreadyCanonical:
      return "AlreadyCanonical";
  }
  return "AlreadyCanonical";
}

std::uint64_t next_local_three_am(std::uint64_t after) {
  // Keeps the scan clear of the top of the range: no minute it visits reaches kNeverRuns, and
  // rounding up cannot overflow.
  if (after >= kNeverRuns - kLocalScanMinutes * 60 - 60) return kNeverRuns;
  // A minute is the day's 03:00 when the clock reads 03:00 or later there and read earlier, or
  // another day, a minute before: the crossing, which a clock set back over 03:00 does not repeat.
  std::uint64_t t = (after + 59) / 60 * 60;
  auto before = local_minute(t - 60);
  for (std::uint64_t i = 0; i < kLocalScanMinutes; ++i, t += 60) {
    const auto now = local_minute(t);
    if (!now || !before) return utc_three_am(after);
    const bool other_day = now->day != before->day || now->month != before->month || now->year != before->year;
    // Where the clock jumps from 02:59 to 04:00, the readings are 179 and then 240, so the minute
    // reading 04:00 is returned. The other-day test covers a day whose first reading is already
    // past 03:00, when the minute before it reads 1439.
    if (now->minute_of_day >= kThreeAmMinute && (other_day || before->minute_of_day < kThreeAmMinute)) return t;
    before = now;
  }
  return utc_three_am(after);
}

std::optional<std::uint64_t> next_run_of(const ScheduledTask& task, std::uint64_t after) {
  // Both tests matter: with any other schedule, the system task falls through to the UTC grammar
  // like the rest.
  if (task.id == kSystemTaskId && task.scheduleExpr == kSystemTaskExpr) return next_local_three_am(after);
  const auto expr = parse_schedule_expr(task.scheduleExpr);
  if (!expr) return std::nullopt;
  return schedule_next_run_after(*expr, after);
}

Result<SystemTaskOutcome> ensure_system_task(const std::filesystem::path& folder, std::uint64_t now) {
  const std::string goal(sleep_cycle_goal());
  auto stored = scheduled_task_load(folder, kSystemTaskId);
  if (!stored) {
    // Missing, unreadable or not a task: made afresh.
    ScheduledTask task = scheduled_task_new(goal, std::string(kSystemTaskExpr), now);
    // Replaces the random id before the save, since the id names the file and the next start looks
    // the task up under this one.
    task.id = std::string(kSystemTaskId);
    task.enabled = true;
    task.notes = std::string(kSystemTaskNotes);
    task.nextRunAt = next_local_three_am(now);
    ZORVIK_TRY(scheduled_task_save(folder, task, now));
    return SystemTaskOutcome::Created;
  }
  ScheduledTask& task = *stored;
  bool changed = false;
  if (task.scheduleExpr != kSystemTaskExpr) {
    task.scheduleExpr = std::string(kSystemTaskExpr);
    changed = true;
  }
  if (task.goal != goal) {
    task.goal = goal;
    changed = true;
  }
  // Nothing is written here, so an ordinary start leaves `updatedAt` and a pending `nextRunAt` as
  // they were.
  if (!changed) return SystemTaskOutcome::AlreadyCanonical;
  task.nextRunAt = next_local_three_am(now);
  ZORVIK_TRY(scheduled_task_save(folder, task, now));
  return SystemTaskOutcome::Updated;
}

}  // namespace zorvik::scheduled_tasks
