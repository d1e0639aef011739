// What finding a schedule's next run costs when it has to scan: a cron expression that never
// matches (the whole year of 527,040 minutes, which every tick and every validation of such a
// task pays) and a monthly day 31 after 31 January (two months of minutes), each side by side
// with the floor: a plain loop over as many minutes that only turns each into its UTC calendar
// fields. Run: build/bench/schedule_scan_bench [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "core/scheduled_tasks/schedule_expr.h"

namespace {

using namespace zorvik;
using scheduled_tasks::parse_schedule_expr;
using scheduled_tasks::schedule_next_run_after;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The floor: the same minutes turned into calendar fields, nothing matched.
std::uint64_t floor_scan(std::uint64_t first, std::uint64_t minutes) {
  std::uint64_t sink = 0;
  for (std::uint64_t i = 0, t = first; i < minutes; ++i, t += 60) {
    const CivilDateTime c = civil_from_unix_seconds(static_cast<std::int64_t>(t));
    sink += static_cast<std::uint64_t>(c.minute + c.hour + c.day + c.month) + (t / 86'400 + 4) % 7;
  }
  return sink;
}

struct Figures {
  double scan_ms;
  double floor_ms;
};

Figures measure(const char* text, std::uint64_t after, int rounds, std::uint64_t& sink) {
  const auto expr = parse_schedule_expr(text);
  if (!expr) {
    std::fprintf(stderr, "%s: %s\n", text, expr.error().message.c_str());
    std::exit(1);
  }
  const std::uint64_t first = (after + 59) / 60 * 60;
  const std::uint64_t found = schedule_next_run_after(*expr, after);
  // As many minutes as the scan looks at: up to its match, or its whole window.
  const std::uint64_t minutes = found == scheduled_tasks::kNeverRuns ? 366 * 1440 : (found - first) / 60 + 1;
  Figures f{};
  for (int warm = 0; warm < 2; ++warm) {
    sink += schedule_next_run_after(*expr, after) + floor_scan(first, minutes);
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += schedule_next_run_after(*expr, after + static_cast<std::uint64_t>(i % 2));
  f.scan_ms = ms_since(start) / rounds;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += floor_scan(first + static_cast<std::uint64_t>(i % 2) * 60, minutes);
  f.floor_ms = ms_since(start) / rounds;
  std::printf("  %-28s %7llu minutes  scan %7.3f ms  floor %7.3f ms  ratio %5.2fx\n", text,
              static_cast<unsigned long long>(minutes), f.scan_ms, f.floor_ms, f.scan_ms / f.floor_ms);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  std::uint64_t sink = 0;
  std::printf("schedule_next_run_after against a plain calendar loop of the same length, %d rounds\n", rounds);
  measure("75 * * * *", 1'767'225'600, rounds, sink);                     // never: the whole year
  measure("monthly on day 31 at 09:00", 1'769'853'600, rounds, sink);     // 31 Jan 2026 10:00 -> 31 Mar
  measure("daily at 03:00", 1'767'225'600 + 3 * 3600 + 1, rounds, sink);  // the system task's day
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("  load average %.2f %.2f %.2f (checksum %llu)\n", load[0], load[1], load[2],
              static_cast<unsigned long long>(sink % 10));
  return 0;
}
