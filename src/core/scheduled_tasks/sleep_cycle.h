// The scheduler's clock for the life of the process: once at start the nightly system task is
// put in place, then a tick runs after the first wait and again a period after the end of each
// tick. Every outcome is one line on standard error; no failure ends the loop, only its stop token.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/scheduled_tasks/tick.h"
#include "platform/runtime.h"

namespace zorvik::scheduled_tasks {

struct SleepCycleTiming {
  std::chrono::milliseconds first_wait{30'000};
  std::chrono::milliseconds period{60'000};
  UnixClock clock = system_unix_clock();
};

// The loop itself, on the calling thread, until `stop` is requested.
void run_sleep_cycle_loop(std::stop_token stop, const SleepCycleTiming& timing);

// The loop as the named background task "sleep-cycle-scheduler", on the blocking pool since it
// waits most of its life; dropping or stopping the handle ends it at its next wait. An invalid handle when no worker
// could start.
platform::TaskHandle register_sleep_cycle_task(SleepCycleTiming timing = {});

}  // namespace zorvik::scheduled_tasks
