// The playback's render callback on one 10 ms buffer at 48 kHz stereo (the queue's lock and take,
// resampling 24 kHz to 48 kHz, writing both channels) beside copying the same 240 samples out of
// the queue unchanged. The callback runs on the sound client's thread and must stay far below the
// buffer's 10 ms (target: under 1%). Run: build/bench/playback_render_bench
// --benchmark_enable_random_interleaving=true (repetitions of the two then alternate; medians, each
// one's share of the 10 ms, the load).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/voice/playback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr std::size_t kSource = 240;  // the same 10 ms at 24 kHz

std::vector<float> source_10ms() {
  std::vector<float> out(kSource);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * std::sin(static_cast<float>(i) * 0.2f);
  return out;
}

// The timed part's share of the buffer's 10 ms, and the load average.
void note(benchmark::State& state, std::chrono::duration<double> spent) {
  state.counters["pct_of_10ms"] = spent.count() / static_cast<double>(state.iterations()) / 0.010 * 100.0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}

// The queue is refilled between timed calls (manual timing), so that both sides take the same 240
// samples from it.
void BM_PlaybackRenderBuffer(benchmark::State& state) {
  const auto source = source_10ms();
  auto shared = std::make_shared<zorvik::voice::PlaybackShared>();
  zorvik::voice::PlaybackRender render(48000, 2, shared, 48000);
  std::vector<float> buffer(kFrames * 2);
  Clock::duration spent{};
  for (auto _ : state) {
    shared->queue.append(source);
    const auto t = Clock::now();
    render.render(buffer);
    const auto took = Clock::now() - t;
    spent += took;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  note(state, spent);
}

void BM_CopyFromTheQueueUnchanged(benchmark::State& state) {
  const auto source = source_10ms();
  auto shared = std::make_shared<zorvik::voice::PlaybackShared>();
  std::vector<float> out(kSource);
  Clock::duration spent{};
  for (auto _ : state) {
    shared->queue.append(source);
    const auto t = Clock::now();
    {
      std::lock_guard lock(shared->queue_mutex);
      benchmark::DoNotOptimize(shared->queue.take(out));
    }
    const auto took = Clock::now() - t;
    spent += took;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  note(state, spent);
}

}  // namespace

BENCHMARK(BM_PlaybackRenderBuffer)
    ->UseManualTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyFromTheQueueUnchanged)
    ->UseManualTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
