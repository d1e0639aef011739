// The review of a permanent deletion as the broker makes it (the target described twice: when the
// call is reviewed and again right before it runs) against the programs that walk or hash the
// same bytes, in one run on data made in /tmp and removed afterwards:
// - a tree of 100,000 small files (100 folders of 1,000 files of 100 bytes) against
//   `find <tree> | wc -l`;
// - one large file (2 GB unless --big-mb says otherwise) against `sha256sum` of it.
// The identity digest reads file contents only up to 64 MiB per description, so the large file
// is described by its metadata alone. The pairs take turns run for run; the report gives medians
// of wall-clock and processor time, the ratios and the load average.
// Usage: delete_review_bench [--runs N] [--big-mb MB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/delete_target.h"
#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using zorvik::bench::median;

struct Sample {
  std::vector<double> wall;
  std::vector<double> cpu;
};

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return zorvik::bench::to_millis(usage.ru_utime) + zorvik::bench::to_millis(usage.ru_stime);
}

// Both descriptions of the review; false when either failed or they differ.
bool review_twice(const fs::path& target, Sample& sample) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = own_cpu();
  auto first = zorvik::files::check_delete_target(target, true);
  auto second = zorvik::files::check_delete_target(target, true);
  sample.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  sample.cpu.push_back(own_cpu() - cpu);
  if (!first || !second) {
    std::fprintf(stderr, "review failed: %s\n", (!first ? first.error() : second.error()).message.c_str());
    return false;
  }
  return *first == *second;
}

bool command(const std::vector<std::string>& argv, Sample& sample) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const auto timing = zorvik::bench::time_run(argv, env);
  if (timing.millis < 0) return false;
  sample.wall.push_back(timing.millis);
  sample.cpu.push_back(timing.cpu_millis);
  return true;
}

void report(const char* what, const Sample& ours, const Sample& theirs, const char* their_name) {
  const double w = median(ours.wall), c = median(ours.cpu), tw = median(theirs.wall), tc = median(theirs.cpu);
  std::printf(
      "%-22s review x2: %9.1f ms wall %9.1f ms cpu | %-16s %9.1f ms wall %9.1f ms cpu | ratio wall %.2f cpu %.2f\n",
      what, w, c, their_name, tw, tc, tw > 0 ? w / tw : 0, tc > 0 ? c / tc : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::uint64_t big_mb = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--big-mb") == 0) big_mb = std::strtoull(argv[i + 1], nullptr, 10);
  }
  char base_template[] = "/tmp/zorvik-delete-bench-XXXXXX";
  if (::mkdtemp(base_template) == nullptr) return 1;
  const fs::path base(base_template);
  const fs::path tree = base / "tree";
  const std::string small(100, 'x');
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = tree / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("f" + std::to_string(f)), std::ios::binary) << small;
  }
  const fs::path big = base / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t mb = 0; mb < big_mb; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  Sample tree_review, tree_find, big_review, big_hash;
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    ok = review_twice(tree, tree_review) &&
         command({"/bin/sh", "-c", "find '" + tree.string() + "' | wc -l"}, tree_find) &&
         review_twice(big, big_review) && command({"/usr/bin/sha256sum", big.string()}, big_hash);
  }
  fs::remove_all(base);
  if (!ok) return 1;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("runs %d, big file %llu MB, load average %.2f %.2f %.2f\n", runs, static_cast<unsigned long long>(big_mb),
              load[0], load[1], load[2]);
  report("tree of 100000 files", tree_review, tree_find, "find | wc -l");
  report("one big file", big_review, big_hash, "sha256sum");
  return 0;
}
