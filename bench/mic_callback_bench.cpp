// The microphone's capture callback on one 10 ms block at 48 kHz stereo (mixdown, resampling,
// framing, PCM16 and base64, the hand-over to forwarding) beside a plain copy of that block. The
// callback runs on the sound client's thread and must stay far below the block's 10 ms (target:
// under 1%). Run: build/bench/mic_callback_bench --benchmark_enable_random_interleaving=true
// (repetitions of the two then alternate; medians, each one's share of the 10 ms, the load).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/voice/mic_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> block_10ms_48k_stereo() {
  std::vector<float> block(1920);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  return block;
}

// The time one block takes as a percentage of the 10 ms it lasts, and the load average.
void note(benchmark::State& state, Clock::time_point started) {
  const std::chrono::duration<double> spent = Clock::now() - started;
  state.counters["pct_of_10ms"] = spent.count() / static_cast<double>(state.iterations()) / 0.010 * 100.0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

void BM_MicCallbackBlock(benchmark::State& state) {
  const auto block = block_10ms_48k_stereo();
  auto counters = std::make_shared<zorvik::voice::MicCounters>();
  auto paused = std::make_shared<zorvik::voice::MicPause>();
  std::size_t handed = 0;
  zorvik::voice::MicCallback callback(48000, 2, counters, paused, [&](std::string frame) {
    handed += frame.size();
    benchmark::DoNotOptimize(frame);
    return true;
  });
  const auto started = Clock::now();
  for (auto _ : state) callback.on_samples(block);
  note(state, started);
  benchmark::DoNotOptimize(handed);
}

void BM_PlainCopyOfTheBlock(benchmark::State& state) {
  const auto block = block_10ms_48k_stereo();
  std::vector<float> copy(block.size());
  const auto started = Clock::now();
  for (auto _ : state) {
    copy.assign(block.begin(), block.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  note(state, started);
}

}  // namespace

BENCHMARK(BM_MicCallbackBlock)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopyOfTheBlock)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
