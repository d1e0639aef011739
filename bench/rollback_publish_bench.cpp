// One publication of an undo record's manifest (owner-only temporary file, checks of the record
// folder by descriptor, rename into place, folder flush) against the plain durable replace of
// the same bytes: write a new file, fsync it, rename it over the old name, fsync the folder.
// Both take turns run for run in folders of one file system made under /tmp and removed
// afterwards. The report gives the median and 90th percentile of each, the ratio of the
// medians, the flushes per publication as strace counts them (when strace is installed) and
// the load average.
// Usage: rollback_publish_bench [--runs N]      (default 200)
//        rollback_publish_bench --publish-only N (used under strace)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_timing.h"

#include "core/files/manifest_fixture.h"
#include "core/files/rollback_reference.h"

namespace {

namespace fs = std::filesystem;
using zorvik::files::RollbackManifest;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

bool plain_durable_replace(const fs::path& folder, const std::string& bytes, int run) {
  const fs::path temp = folder / (".plain-" + std::to_string(run) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder / "manifest.json").c_str()) == 0;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

fs::path make_folder(const fs::path& base, const char* name) {
  const fs::path folder = base / name;
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

RollbackManifest sample_manifest() {
  return zorvik::files::test::existing_file_manifest("/home/owner/report.txt", true);
}

// Under strace: only publications, so that every flush counted is one of theirs.
int publish_only(int runs) {
  char pattern[] = "/tmp/rollback-publish-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path folder = make_folder(base, "record");
  const RollbackManifest manifest = sample_manifest();
  int failed = 0;
  for (int i = 0; i < runs; ++i) failed += zorvik::files::write_rollback_manifest(folder, manifest) ? 0 : 1;
  fs::remove_all(base);
  return failed == 0 ? 0 : 1;
}

// fsync and fdatasync calls per publication, as strace sees them; negative without strace.
double flushes_per_publication(const char* self) {
  constexpr int kRuns = 20;
  const double flushes =
      zorvik::bench::successful_flushes(std::string(self) + " --publish-only " + std::to_string(kRuns));
  return flushes < 0 ? -1 : flushes / kRuns;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(2, std::atoi(argv[i + 1]));
    if (arg == "--publish-only") return publish_only(std::max(1, std::atoi(argv[i + 1])));
  }

  char pattern[] = "/tmp/rollback-publish-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path record = make_folder(base, "record");
  const fs::path plain = make_folder(base, "plain");
  const RollbackManifest manifest = sample_manifest();
  const std::string bytes = *zorvik::files::render_rollback_manifest(manifest);

  std::vector<double> publish_us;
  std::vector<double> plain_us;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!zorvik::files::write_rollback_manifest(record, manifest)) {
      std::fprintf(stderr, "publication failed\n");
      return 1;
    }
    publish_us.push_back(since(start));
    start = std::chrono::steady_clock::now();
    if (!plain_durable_replace(plain, bytes, i)) {
      std::fprintf(stderr, "plain replace failed\n");
      return 1;
    }
    plain_us.push_back(since(start));
  }
  fs::remove_all(base);

  const double publish_median = percentile(publish_us, 0.5);
  const double plain_median = percentile(plain_us, 0.5);
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("manifest bytes: %zu, runs: %d\n", bytes.size(), runs);
  std::printf("publication:   median %.1f us, p90 %.1f us\n", publish_median, percentile(publish_us, 0.9));
  std::printf("plain replace: median %.1f us, p90 %.1f us\n", plain_median, percentile(plain_us, 0.9));
  std::printf("ratio of medians: %.2f (target <= 1.5)\n", publish_median / plain_median);
  const double flushes = flushes_per_publication(argv[0]);
  if (flushes >= 0) {
    std::printf("flushes per publication: %.2f (the plain replace makes 2)\n", flushes);
  } else {
    std::printf("flushes per publication: not measured (strace not available)\n");
  }
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
