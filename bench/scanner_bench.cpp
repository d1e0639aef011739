// Throughput of the prompt-injection scanner on large outside texts: ordinary prose with a few
// findings, and texts made of near-misses of every phrase (the automaton's and the lowering's
// worst case). Run: build/bench/scanner_bench
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "core/foundation/safety.h"
#include "scanner_texts.h"

namespace {

using namespace zorvik::bench;

// Times the injection scan over generated texts held in memory. Each registered case passes a text
// kind to run, which takes the text from text_for and scans it once per iteration. text_for builds
// a text on the first request for its kind and size and keeps it in a static map, whose entries
// stay in place, so the returned reference remains valid as more are added.
const std::string& text_for(const std::string& kind, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, std::string> texts;
  auto& text = texts[{kind, size}];
  if (text.empty()) {
    if (kind == "prose") text = prose(size);
    if (kind == "near_miss_ascii") text = near_misses(size, false);
    if (kind == "near_miss_mixed") text = near_misses(size, true);
  }
  return text;
}

void run(benchmark::State& state, const std::string& kind) {
  // Fetched before the timed loop, so building the text is not counted. An argument of 16 asks for
  // 16,777,216 bytes.
  const std::string& text = text_for(kind, static_cast<std::size_t>(state.range(0)) * kMiB);
  std::size_t flags = 0;
  for (auto _ : state) {
    const auto report = zorvik::foundation::scan_prompt_injection(text, "web_fetch");
    flags = report.flags.size();
    benchmark::DoNotOptimize(flags);
  }
  // Bytes over all iterations, because the rate counter divides this total by the elapsed time.
  const auto bytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  state.counters["flags"] = static_cast<double>(flags);
}

void BM_ScanProse(benchmark::State& state) { run(state, "prose"); }
void BM_ScanNearMissAscii(benchmark::State& state) { run(state, "near_miss_ascii"); }
void BM_ScanNearMissMixed(benchmark::State& state) { run(state, "near_miss_mixed"); }

}  // namespace

BENCHMARK(BM_ScanProse)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNearMissAscii)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNearMissMixed)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
