/*
 * Drives the scheduled tasks from one long-lived loop: it creates or repairs the system task
 * before the first wait, then alternates a tick with a wait. The clock is read afresh for the
 * repair and for each tick. The stop token is consulted in the waits, so a tick under way finishes
 * before the loop returns.
 */
#include "core/scheduled_tasks/sleep_cycle.h"

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "core/scheduled_tasks/system_task.h"

namespace zorvik::scheduled_tasks {

namespace {

void put_system_task_in_place(const UnixClock& clock) {
  // The lambda gives ZORVIK_TRY a Result to return from, so a missing folder and a failed save
  // reach the same branch below.
  auto outcome = [&]() -> Result<SystemTaskOutcome> {
    auto folder = ZORVIK_TRY(scheduled_tasks_dir());
    return ensure_system_task(folder, clock());
  }();
  if (outcome) {
    diagnostic_line("sleep-scheduler",
                    fmt::format("system task: {} (next fire: 3am local)", system_task_outcome_word(*outcome)));
  } else {
    diagnostic_line("sleep-scheduler",
                    fmt::format("failed to ensure system task: {} {} \u2014 agent will not run nightly self-heal "
                                "until next boot",
                                outcome.error().code, outcome.error().message));
  }
}

void tick_once(const UnixClock& clock) {
  auto fired = run_due_scheduled_tasks(clock);
  if (!fired) {
    diagnostic_line("scheduled-tasks", fmt::format("tick error: {} {}", fired.error().code, fired.error().message));
  } else if (*fired > 0) {
    diagnostic_line("scheduled-tasks", fmt::format("tick fired {} job(s)", *fired));
  }
}

}  // namespace

void run_sleep_cycle_loop(std::stop_token stop, const SleepCycleTiming& timing) {
  put_system_task_in_place(timing.clock);
  if (!platform::sleep_for(timing.first_wait, stop)) return;
  while (true) {
    tick_once(timing.clock);
    if (!platform::sleep_for(timing.period, stop)) return;
  }
}

platform::TaskHandle register_sleep_cycle_task(SleepCycleTiming timing) {
  // The closure owns the timing, because the loop takes it by reference and runs on after this
  // call returns.
  return platform::spawn_blocking("sleep-cycle-scheduler", [timing = std::move(timing)](std::stop_token stop) {
    run_sleep_cycle_loop(stop, timing);
  });
}

}  // namespace zorvik::scheduled_tasks
