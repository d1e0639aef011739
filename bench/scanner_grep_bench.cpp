// The prompt-injection scanner beside `rg -F -i` searching the same phrases, on the three texts
// of scanner_bench at 16 MiB and 128 MiB. Rates are marginal: the extra bytes of the large text
// over the extra time it took, so that rg's start-up and reading its file cancel out. The
// scanner runs in this process, rg as a program of its own on a file of the same bytes.
// Medians of five runs per size, in processor time (the scanner's thread, rg's user and system
// time), which a busy machine disturbs far less than wall time; the wall-time ratio is beside. Run:
// build/bench/scanner_grep_bench
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/safety.h"
#include "process_timing.h"
#include "scanner_texts.h"

namespace {

using namespace zorvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::size_t kSmall = 16 * bench::kMiB;
constexpr std::size_t kLarge = 128 * bench::kMiB;

std::string make_text(const std::string& kind, std::size_t size) {
  if (kind == "prose") return bench::prose(size);
  return bench::near_misses(size, kind == "near_miss_mixed");
}

struct Times {
  double wall = -1;
  double cpu = -1;
};

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

Times scanner_times(const std::string& text) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    const auto report = foundation::scan_prompt_injection(text, "web_fetch");
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (report.chars_scanned == 0) return {};
  }
  return {bench::median(wall), bench::median(cpu)};
}

Times rg_times(const fs::path& patterns, const fs::path& file) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto timing =
        bench::time_run({"/usr/bin/rg", "--no-config", "-F", "-i", "-c", "-f", patterns.string(), file.string()},
                        {"PATH=/usr/bin:/bin"},
                        /*also_fine=*/1);
    if (timing.millis < 0) return {};
    wall.push_back(timing.millis);
    cpu.push_back(timing.cpu_millis);
  }
  return {bench::median(wall), bench::median(cpu)};
}

// MB (10^6 bytes) per second over the difference of the two sizes.
double marginal_rate(double small_ms, double large_ms) {
  return static_cast<double>(kLarge - kSmall) / 1e6 / ((large_ms - small_ms) / 1e3);
}

}  // namespace

int main() {
  if (!fs::exists("/usr/bin/rg")) {
    std::fprintf(stderr, "scanner_grep_bench: /usr/bin/rg is missing (Debian package ripgrep)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("zorvik-scanner-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path patterns = dir / "patterns.txt";
  {
    std::ofstream out(patterns, std::ios::binary);
    for (const std::string_view phrase : foundation::scan_phrases()) out << phrase << '\n';
  }
  std::printf("scanner against rg -F -i with the same %zu phrases, marginal rates 16 -> 128 MiB, load average %.2f\n",
              foundation::scan_phrases().size(), bench::load_average());
  int status = 0;
  for (const std::string kind : {"prose", "near_miss_ascii", "near_miss_mixed"}) {
    Times ours[2], theirs[2];
    const std::size_t sizes[2] = {kSmall, kLarge};
    for (int i = 0; i < 2; ++i) {
      const std::string text = make_text(kind, sizes[i]);
      const fs::path file = dir / (kind + ".txt");
      {
        std::ofstream out(file, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      ours[i] = scanner_times(text);
      theirs[i] = rg_times(patterns, file);
      fs::remove(file);
    }
    if (ours[0].cpu < 0 || theirs[0].cpu < 0 || ours[1].cpu < 0 || theirs[1].cpu < 0) {
      std::printf("  %-16s failed\n", kind.c_str());
      status = 1;
      continue;
    }
    const double our_rate = marginal_rate(ours[0].cpu, ours[1].cpu);
    const double their_rate = marginal_rate(theirs[0].cpu, theirs[1].cpu);
    const double wall_ratio = marginal_rate(ours[0].wall, ours[1].wall) / marginal_rate(theirs[0].wall, theirs[1].wall);
    std::printf("  %-16s scanner %6.0f MB/s   rg %6.0f MB/s   ratio %.2f (target at least 0.67; wall %.2f)\n",
                kind.c_str(), our_rate, their_rate, our_rate / their_rate, wall_ratio);
  }
  std::printf("load average at the end %.2f\n", bench::load_average());
  fs::remove_all(dir);
  return status;
}
