// git.status against plain Git, side by side in one run: a repository of 10,000 committed files,
// clean and with 1,000 of them modified; per round the plain `git status --porcelain`, the
// runner's own command line started directly (its options and environment, nothing around it)
// and the tool call through the typed call entry, interleaved so that all three see the same
// load. A one-file repository gives the fixed cost of a call: the ledger's cycle and the Git
// processes of discovery, audit, branch and HEAD. Times are medians; the load average is shown.
// Run: build/bench/git_status_bench (repositories under /tmp, removed at the end).
//
// Measured 2026-12-15 on the shared 8-processor machine, load average 15.5-16.3 (medians, ms):
//   one file:               plain 58.5, runner's command 55.4, call 642.1: fixed cost 583.6
//                           (12 Git processes and the ledger's cycle)
//   10,000 files, clean:    plain 156.9, runner's command 146.6, call 707.2 (4.5 x plain);
//                           target 1.5 x plain + fixed cost = 819.0: met
//   10,000, 1,000 modified: plain 190.6, runner's command 181.3, call 833.1 (4.4 x plain);
//                           target 869.5: met
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/git/runner.h"
#include "platform/child_process.h"
#include "process_timing.h"

namespace {

using namespace zorvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::median;
using bench::ms_since;

// git.status admits 90 calls a minute to one admission authority; each actor makes fewer.
constexpr int kCallsPerActor = 80;

bench::ScratchHome& scratch() {
  static bench::ScratchHome s("zorvik-git-bench");
  return s;
}

void must_run(const std::vector<std::string>& argv) {
  platform::ChildSpec spec{.argv = argv};
  auto run = platform::run_child(spec, "");
  if (!run || run->exit.code != 0) {
    std::fprintf(stderr, "failed: %s\n", argv.size() > 3 ? argv[3].c_str() : argv[0].c_str());
    std::abort();
  }
}

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
  must_run(args);
}

// A repository of `files` committed files in folders of 100.
fs::path make_repo(const std::string& name, int files, int modified) {
  const fs::path repo = scratch().path / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Bench"});
  git(repo, {"config", "user.email", "bench@example.invalid"});
  for (int i = 0; i < files; ++i) {
    const fs::path file = repo / ("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "line " << i << "\n";
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "files"});
  for (int i = 0; i < modified; ++i)
    std::ofstream(repo / ("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt"), std::ios::app)
        << "changed\n";
  // Refreshes the index once, so every run starts from the same stat information.
  git(repo, {"status", "--porcelain"});
  return repo;
}

broker::CallContext call_context(int n) {
  scratch();
  return bench::granted_call_context(n, kCallsPerActor);
}

void plain_status(const fs::path& repo) { must_run({"/usr/bin/git", "-C", repo.string(), "status", "--porcelain"}); }

void runner_command(const fs::path& repo) {
  platform::ChildSpec spec;
  spec.argv = {"/usr/bin/git"};
  for (auto& arg : git::hardened_git_args()) spec.argv.push_back(arg);
  for (const char* arg : {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"})
    spec.argv.emplace_back(arg);
  spec.environment = git::git_environment();
  spec.working_folder = repo.string();
  spec.stdout_mode = platform::ChildStream::pipe;
  auto run = platform::run_child(spec, "");
  if (!run || run->exit.code != 0) std::abort();
}

void tool_call(const fs::path& repo, int n) {
  auto result = broker::run_planned_call(*broker::broker_of(&app::program_services()), call_context(n), 1, "git.status",
                                         Json{{"repoPath", repo.string()}});
  if (!result) {
    std::fprintf(stderr, "git.status: %s: %s\n", result.error().code.c_str(), result.error().message.c_str());
    std::abort();
  }
  const auto* done = std::get_if<broker::CallResult>(&*result);
  if (done == nullptr || done->output.value("output", Json::object()).value("exitCode", -1) != 0) {
    std::fprintf(stderr, "git.status did not complete\n");
    std::abort();
  }
}

// The fixed cost of a call, once the one-file repository has been measured: the call's median
// there less plain Git's.
double fixed_cost_ms = -1;

// Rounds of the three, interleaved; medians in milliseconds and the call against plain Git.
void compare(benchmark::State& state, const fs::path& repo, int rounds) {
  static int next_call = 0;
  for (auto _ : state) {
    std::vector<double> plain, runner, call;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      plain_status(repo);
      plain.push_back(ms_since(start));
      start = Clock::now();
      runner_command(repo);
      runner.push_back(ms_since(start));
      start = Clock::now();
      tool_call(repo, next_call++);
      call.push_back(ms_since(start));
    }
    state.counters["plain_ms"] = median(plain);
    state.counters["runner_ms"] = median(runner);
    state.counters["call_ms"] = median(call);
    state.counters["call_over_plain"] = median(call) / median(plain);
    state.counters["runner_over_plain"] = median(runner) / median(plain);
    state.counters["load_1min"] = load_average();
    if (fixed_cost_ms >= 0) {
      // The target: the call within one and a half times plain Git plus the fixed cost.
      state.counters["target_ms"] = 1.5 * median(plain) + fixed_cost_ms;
      state.counters["within_target"] = median(call) <= 1.5 * median(plain) + fixed_cost_ms ? 1 : 0;
    }
  }
}

// The fixed cost: a one-file repository, where Git's own work is nearly nothing. A call starts
// 12 Git processes: discovery (1), then for each of the opening, the branch, HEAD and the status
// the audit's two configuration queries, and the branch, HEAD and status commands (3). Measured
// first, so that the larger repositories are set against it.
void BM_OneFileFixedCost(benchmark::State& state) {
  static const fs::path repo = make_repo("one", 1, 0);
  compare(state, repo, 60);
  fixed_cost_ms = state.counters["call_ms"] - state.counters["plain_ms"];
  state.counters["fixed_cost_ms"] = fixed_cost_ms;
  state.counters["git_processes_per_call"] = 12;
}
BENCHMARK(BM_OneFileFixedCost)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TenThousandFilesClean(benchmark::State& state) {
  static const fs::path repo = make_repo("clean", 10000, 0);
  compare(state, repo, 30);
}
BENCHMARK(BM_TenThousandFilesClean)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TenThousandFilesThousandModified(benchmark::State& state) {
  static const fs::path repo = make_repo("modified", 10000, 1000);
  compare(state, repo, 30);
}
BENCHMARK(BM_TenThousandFilesThousandModified)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
