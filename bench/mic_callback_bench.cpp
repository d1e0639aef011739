// The microphone's capture callback on one 10 ms block at 48 kHz stereo (mixdown, resampling,
// framing, PCM16 and base64, the hand-over to forwarding) beside a plain copy of that block, turn
// about in one run. The callback runs on the sound client's thread and must stay far below the
// block's 10 ms. Run: build/bench/mic_callback_bench --benchmark_enable_random_interleaving=true
// (repetitions of the two then alternate; medians, and each one's share of the block's 10 ms).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/voice/mic_capture.h"

namespace {

std::vector<float> block_10ms_48k_stereo() {
  std::vector<float> block(1920);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  return block;
}

void note_load(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

void BM_MicCallbackBlock(benchmark::State& state) {
  const auto block = block_10ms_48k_stereo();
  auto counters = std::make_shared<zorvik::voice::MicCounters>();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  std::size_t handed = 0;
  zorvik::voice::MicCallback callback(48000, 2, counters, paused, [&](std::string frame) {
    handed += frame.size();
    benchmark::DoNotOptimize(frame);
    return true;
  });
  for (auto _ : state) callback.on_samples(block);
  benchmark::DoNotOptimize(handed);
  note_load(state);
  state.counters["share_of_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 0.010,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainCopyOfTheBlock(benchmark::State& state) {
  const auto block = block_10ms_48k_stereo();
  std::vector<float> copy(block.size());
  for (auto _ : state) {
    copy.assign(block.begin(), block.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  note_load(state);
  state.counters["share_of_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 0.010,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_MicCallbackBlock)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopyOfTheBlock)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
