// A tick over 10,000 stored tasks of which none is due: the indexed tick, side by side with the
// tick that lists and reads every task file on each run, on the same folder; and the first
// indexed tick, which builds the index from one listing. The folder lives on the build's disk.
// Run: build/bench/scheduled_tick_bench [tasks] [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/scheduled_tasks/schedule_expr.h"
#include "core/scheduled_tasks/task_store.h"
#include "core/scheduled_tasks/tick.h"

namespace {

using namespace zorvik;
using namespace zorvik::scheduled_tasks;
namespace fs = std::filesystem;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The tick as it reads without an index when nothing is due: every file listed and read, each
// record's due facts checked.
std::uint32_t listing_tick(const fs::path& folder, std::uint64_t now) {
  auto tasks = list_scheduled_tasks(folder);
  if (!tasks) {
    std::fprintf(stderr, "listing failed: %s\n", tasks.error().message.c_str());
    std::exit(1);
  }
  std::uint32_t due = 0;
  for (const ScheduledTask& t : *tasks) {
    if (!t.enabled || (t.maxRuns && t.runCount >= *t.maxRuns)) continue;
    if (!t.nextRunAt || *t.nextRunAt <= now) ++due;
  }
  return due;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path folder =
      fs::current_path() /
      ("scheduled-tick-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  const std::uint64_t now = 1'767'225'600;  // 1 January 2026
  const char* exprs[] = {"daily at 07:30", "every 6 hours", "weekdays at 09:00", "0 12 * * 1",
                         "monthly on day 3 at 08:00"};
  for (int i = 0; i < count; ++i) {
    ScheduledTask task = scheduled_task_new("Check the mail and sort the newsletters, task " + std::to_string(i),
                                            exprs[i % 5], now - 1000);
    task.nextRunAt = now + 86'400 + static_cast<std::uint64_t>(i);
    if (!scheduled_task_save(folder, task, now - 1000)) return 1;
  }
  const UnixClock clock = [=] { return now; };

  auto start = std::chrono::steady_clock::now();
  auto first = run_due_scheduled_tasks_in(folder, clock);
  const double build_ms = ms_since(start);
  if (!first || *first != 0) return 1;

  double indexed_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    start = std::chrono::steady_clock::now();
    if (run_due_scheduled_tasks_in(folder, clock).value_or(1) != 0) return 1;
    indexed_ms += ms_since(start);
  }
  double listing_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    start = std::chrono::steady_clock::now();
    if (listing_tick(folder, now) != 0) return 1;
    listing_ms += ms_since(start);
  }
  indexed_ms /= rounds;
  listing_ms /= rounds;
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("tick over %d stored tasks, none due, %d rounds\n", count, rounds);
  std::printf("  first tick (index built) %9.3f ms\n", build_ms);
  std::printf("  indexed tick             %9.3f ms\n", indexed_ms);
  std::printf("  listing tick             %9.3f ms\n", listing_ms);
  std::printf("  listing / indexed        %9.1fx   (load average %.2f %.2f %.2f)\n", listing_ms / indexed_ms, load[0],
              load[1], load[2]);
  fs::remove_all(folder);
  return 0;
}
