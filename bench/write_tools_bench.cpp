// The file writing tools through the typed call entry against what lies under them, rounds
// interleaved so that every side sees the same load:
//   write: a whole files.write of 4 KiB over an existing file (gates, ledger reservation and
//          receipt, the executor) against the contracted write alone (mint the undo record, then
//          write under it) of the same bytes; target ratio <= 1.3.
//   copy:  a whole files.copy of a 32 MiB file to a new name against `cp` of it followed by
//          `sync` of the copy; target ratio <= 1.5.
// Times are medians in milliseconds; the load average is shown. The copy hashes its 32 MiB once
// (three times before 2026-12-27), as the files tests count.
// Run: build/bench/write_tools_bench (a home under /tmp, removed at the end).
//
// Measured 2026-12-16 on the shared 8-processor machine, two runs at load average 9.3 and 8.2
// (medians, ms): write call 31.2 / 18.9 against the contracted write 23.7 / 14.9, ratio 1.32 /
// 1.27; copy call 503 / 508 against cp and sync 91 / 84, ratio 5.5 / 6.0, over its target. In a
// profile of the copy 36% of the time is SHA-256 (with the processor's SHA instructions) and 22%
// the kernel copying the 32 MiB in and back. The copy's asset id now reuses the digest the
// contracted write checks the installed file against (one hash of the 32 MiB fewer); four runs,
// two before and two after, at load average 8.2-8.3: copy 422 / 464 before, 480 / 403 after
// against cp and sync 76-87 / 70-87 (ratio 5.4-5.7): within this machine's noise.
// The one read() of the 32 MiB source into a fresh buffer took 200-415 ms of that: each page of
// the buffer was faulted in alone. Read into a buffer advised for huge pages (platform's
// read_at_most), two runs at load average 4.3-4.4: copy call 186 / 187 against cp and sync
// 67 / 74, ratio 2.8 / 2.5; write call 27.7 / 28.1 against 22.7 / 21.8, ratio 1.22 / 1.29.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/files/contract.h"
#include "process_timing.h"

namespace {

using namespace zorvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::median;
using bench::ms_since;

constexpr int kCallsPerActor = 10;

bench::ScratchHome& scratch() {
  static bench::ScratchHome s("zorvik-write-tools-bench");
  return s;
}

fs::path work() { return scratch().path / "home" / "work"; }

bool completed_call(int n, const std::string& tool, const Json& args) {
  auto result = broker::run_planned_call(*broker::broker_of(&app::program_services()),
                                         bench::granted_call_context(n, kCallsPerActor), 1, tool, args);
  if (!result) {
    std::fprintf(stderr, "%s: %s: %s\n", tool.c_str(), result.error().code.c_str(), result.error().message.c_str());
    return false;
  }
  if (!std::holds_alternative<broker::CallResult>(*result)) {
    std::fprintf(stderr, "%s did not complete\n", tool.c_str());
    return false;
  }
  return true;
}

bool contracted_write(const fs::path& target, const std::string& content) {
  const files::RollbackScopeEnvelope scope{"tenant-bench", "device-bench", "turn-bench"};
  auto contract = files::mint_rollback_contract(scope, files::RollbackOperation::write, {target.string()}, 1h);
  if (!contract) return false;
  return files::write_file_under_contract(*contract, scope, target.string(), content, files::RollbackOperation::write)
      .has_value();
}

void Write(benchmark::State& state) {
  fs::create_directories(work());
  const fs::path called = work() / "called.txt";
  const fs::path alone = work() / "alone.txt";
  std::ofstream(called) << std::string(4096, 'a');
  std::ofstream(alone) << std::string(4096, 'a');
  int next_call = 0;
  for (auto _ : state) {
    std::vector<double> call_ms, alone_ms;
    for (int round = 0; round < 30; ++round) {
      const std::string content(4096, static_cast<char>('b' + round % 20));
      auto start = Clock::now();
      if (!completed_call(next_call++, "files.write", Json{{"path", called.string()}, {"content", content}})) {
        state.SkipWithError("files.write failed");
        return;
      }
      call_ms.push_back(ms_since(start));
      start = Clock::now();
      if (!contracted_write(alone, content)) {
        state.SkipWithError("contracted write failed");
        return;
      }
      alone_ms.push_back(ms_since(start));
    }
    state.counters["call_ms"] = median(call_ms);
    state.counters["contracted_ms"] = median(alone_ms);
    state.counters["ratio"] = median(call_ms) / median(alone_ms);
    state.counters["load"] = load_average();
  }
}
BENCHMARK(Write)->Iterations(3)->Unit(benchmark::kMillisecond);

void Copy(benchmark::State& state) {
  fs::create_directories(work());
  const fs::path source = work() / "source.bin";
  {
    std::string bytes(33554432, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    std::ofstream(source, std::ios::binary) << bytes;
  }
  int next_call = 1000000;
  for (auto _ : state) {
    std::vector<double> call_ms, cp_ms;
    for (int round = 0; round < 6; ++round) {
      const fs::path called = work() / ("called-" + std::to_string(next_call) + ".bin");
      const fs::path plain = work() / "plain.bin";
      auto start = Clock::now();
      if (!completed_call(next_call++, "files.copy", Json{{"from", source.string()}, {"to", called.string()}})) {
        state.SkipWithError("files.copy failed");
        return;
      }
      call_ms.push_back(ms_since(start));
      start = Clock::now();
      const std::string command = "cp " + source.string() + " " + plain.string() + " && sync " + plain.string();
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("cp failed");
        return;
      }
      cp_ms.push_back(ms_since(start));
      fs::remove(called);
      fs::remove(plain);
    }
    state.counters["call_ms"] = median(call_ms);
    state.counters["cp_sync_ms"] = median(cp_ms);
    state.counters["ratio"] = median(call_ms) / median(cp_ms);
    state.counters["load"] = load_average();
  }
}
BENCHMARK(Copy)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
