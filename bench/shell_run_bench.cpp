// /bin/true three ways, side by side in one run: a plain posix_spawn and waitpid, the shell
// runner (run_shell_command: environment snapshot, supervisor, suspended start, tree end, output
// keeping) and the whole shell.run call through the typed call entry (gates, ledger reservation
// and receipt, the runner thread). Rounds are interleaved so that all three see the same load;
// actors rotate, since shell.run admits 60 calls a minute to one admission authority. Times are
// medians in milliseconds; the load average is shown.
// Run: build/bench/shell_run_bench (a home under /tmp, removed at the end).
//
// Measured 2026-12-16 on the shared 8-processor machine, load average 11.1-11.5 (medians of 40
// rounds, ms): plain 11.3, runner 37.2 (+25.8: two forks of this large process, the supervisor's
// and the command's, the placement hand-over, the supervisor's end of the tree and its reaping),
// call 66.0 (+28.9: gates, the ledger's reservation and receipt with synchronous commits, the
// runner thread). No 100 ms stop-check slice shows: the end of a run is reported, not polled.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/shell/runner.h"
#include "process_timing.h"

extern char** environ;

namespace {

using namespace zorvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::median;
using bench::ms_since;

constexpr int kCallsPerActor = 50;

bench::ScratchHome& scratch() {
  static bench::ScratchHome s("zorvik-shell-bench");
  return s;
}

broker::CallContext call_context(int n) {
  scratch();
  return bench::granted_call_context(n, kCallsPerActor);
}

void plain_spawn() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

void runner() {
  auto outcome = shell::run_shell_command({.command = "/bin/true"});
  if (!outcome || outcome->exit_code != 0) std::abort();
}

void tool_call(int n) {
  auto result = broker::run_planned_call(*broker::broker_of(&app::program_services()), call_context(n), 1, "shell.run",
                                         Json{{"command", "/bin/true"}});
  if (!result) {
    std::fprintf(stderr, "shell.run: %s: %s\n", result.error().code.c_str(), result.error().message.c_str());
    std::abort();
  }
  const auto* done = std::get_if<broker::CallResult>(&*result);
  if (done == nullptr || done->output.value("exitCode", -1) != 0) std::abort();
}

void Compare(benchmark::State& state) {
  static int next_call = 0;
  for (auto _ : state) {
    std::vector<double> plain, run, call;
    for (int round = 0; round < 40; ++round) {
      auto start = Clock::now();
      plain_spawn();
      plain.push_back(ms_since(start));
      start = Clock::now();
      runner();
      run.push_back(ms_since(start));
      start = Clock::now();
      tool_call(next_call++);
      call.push_back(ms_since(start));
    }
    state.counters["plain_ms"] = median(plain);
    state.counters["runner_ms"] = median(run);
    state.counters["call_ms"] = median(call);
    state.counters["runner_over_plain_ms"] = median(run) - median(plain);
    state.counters["call_over_runner_ms"] = median(call) - median(run);
    state.counters["load"] = load_average();
  }
}
BENCHMARK(Compare)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
