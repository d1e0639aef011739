// The one scheduled task the application keeps for itself: the nightly sleep cycle, id
// "sleep-cycle-system", "daily at 03:00" with a compiled-in goal. Its texts promise 3 a.m. on
// the user's clock, so its next run is 03:00 in the local zone, while every other task's
// schedule is UTC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/scheduled_tasks/task_store.h"

namespace zorvik::scheduled_tasks {

inline constexpr std::string_view kSystemTaskExpr = "daily at 03:00";
inline constexpr std::string_view kSystemTaskNotes =
    "system-managed; runs the sleep ritual at 3am local time. Disable via Settings if you don't want overnight "
    "self-heal.";

// The goal of the system task, 68 lines each ending in a line feed, compared byte for byte.
std::string_view sleep_cycle_goal();

enum class SystemTaskOutcome { Created, Updated, AlreadyCanonical };
std::string_view system_task_outcome_word(SystemTaskOutcome outcome);

// The first minute at or after `after` that is 03:00 on the local clock of some day; on a day
// without a 03:00 (the clock jumps over it) the first minute after the jump, on a day with two the
// first. The zone is the C library's (TZ, else /etc/localtime); UTC when it cannot be read.
std::uint64_t next_local_three_am(std::uint64_t after);

// The next run of `task` after `after`: 03:00 local for the system task while its schedule is the
// canonical one, the grammar's UTC answer for every other task; none when the schedule does not
// parse.
std::optional<std::uint64_t> next_run_of(const ScheduledTask& task, std::uint64_t after);

// Puts the system task in place in `folder` at time `now`: created when missing or unreadable,
// its schedule and goal put back when changed (next run recomputed), untouched otherwise. Never
// changes `enabled`, `notes`, `maxRuns` or the counters of an existing task.
Result<SystemTaskOutcome> ensure_system_task(const std::filesystem::path& folder, std::uint64_t now);

}  // namespace zorvik::scheduled_tasks
