// The context command's work against the size of its prompt: build_turn_context_report and the
// JSON line it prints, for prompts of 64 KiB to 4 MiB. Two kinds of prompt: distinct words (each
// a term of the full-text query unless the query is bounded) and one word of the whole size.
// The fitted complexity should read O(N). Run: build/bench/context_prompt_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "core/context/turn_context_report.h"

namespace {

namespace fs = std::filesystem;

std::string distinct_words(std::size_t size) {
  std::string text;
  text.reserve(size + 16);
  for (std::size_t i = 0; text.size() < size; ++i) text += "word" + std::to_string(i) + " ";
  text.resize(size);
  return text;
}

std::string one_word(std::size_t size) { return std::string(size, 'a'); }

// A private home folder, so the instruction store is built once and no real data is touched.
class BenchHome {
 public:
  BenchHome() : folder_(fs::temp_directory_path() / ("zorvik-context-bench-" + zorvik::random_hex(8))) {
    fs::create_directories(folder_);
    setenv("HOME", folder_.c_str(), 1);
    unsetenv("USERPROFILE");
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};

void run(benchmark::State& state, std::string (*make)(std::size_t)) {
  static BenchHome home;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string prompt = make(size);
  // The store is opened and filled by the first call; measure the calls after it.
  (void)zorvik::context::build_turn_context_report("warm up");
  for (auto _ : state) {
    auto report = zorvik::context::build_turn_context_report(prompt);
    if (!report) {
      state.SkipWithError("the report failed");
      break;
    }
    auto line = zorvik::json_text_strict(zorvik::context::turn_context_report_json(*report));
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetComplexityN(static_cast<std::int64_t>(size));
}

void BM_ContextDistinctWords(benchmark::State& state) { run(state, distinct_words); }
void BM_ContextOneWord(benchmark::State& state) { run(state, one_word); }

BENCHMARK(BM_ContextDistinctWords)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ContextOneWord)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
