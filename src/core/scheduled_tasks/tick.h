// The tick: every due scheduled task becomes a pending job, and the task moves on to its next
// run. One tick runs at a time in the process; a second waits for the first. A tick that finds
// nothing due reads no task file: an index of every task's due facts, built by one listing, is
// kept current by the store's own saves and deletes and by a watch of the folder for files that
// others change. A due task is read from its file before it runs, and its run is recorded on a
// fresh load under the store lock, so that a change made meanwhile is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/scheduled_tasks/task_store.h"

namespace zorvik::scheduled_tasks {

// Whole Unix seconds; tests fix or move it.
using UnixClock = std::function<std::uint64_t()>;
UnixClock system_unix_clock();

// The job's goal: "[scheduled task: <id>]", two line feeds, the task's goal.
std::string scheduled_job_goal(const ScheduledTask& task);
// The job's label: "Scheduled: " and the goal's first line, trimmed, cut to 80 bytes at a
// character boundary with "…" added when longer.
std::string scheduled_job_label(std::string_view goal);

// Creates the pending job of one task in the job store, whatever the task's state; the task is
// not changed. "io" "jobs store: <code> <message>" or "io" "jobs create: <code> <message>".
Result<void> spawn_scheduled_task_job(const ScheduledTask& task, std::uint64_t now);

// A task whose run could not be recorded is held: no tick runs it until this process saves or
// removes it (the owner's update, run-now or delete) or another program changes its file. The
// hold is kept in memory, with an audit line "scheduled_task.held" when it begins. Why the task
// in `id`'s file of `folder` is held, or none.
std::optional<std::string> scheduled_task_hold(const std::filesystem::path& folder, std::string_view id);

// One tick over the folder of scheduled_tasks_dir(): the number of due tasks it handled (a failed
// job creation counts and is reported on standard error), or the error of locating the folder or
// reading it.
Result<std::uint32_t> run_due_scheduled_tasks(const UnixClock& clock);

// The same over a given folder, for the bench and the tests.
Result<std::uint32_t> run_due_scheduled_tasks_in(const std::filesystem::path& folder, const UnixClock& clock);

}  // namespace zorvik::scheduled_tasks

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::scheduled_tasks::test_seams {
// Called in every job creation of a tick or run-now, once the store is open and before the job is
// stored; none to stop.
void set_before_job_create(std::function<void(const ScheduledTask&)> hook);
// How many times the index was built from a whole listing since the process started.
std::uint64_t index_builds();
}  // namespace zorvik::scheduled_tasks::test_seams
#endif
