// The agent runtime's start-up files, the setup step that writes the most: the legacy folder
// check, the forty built-in skills with their markers, the memory seeds and the device scope
// check, timed on a fresh home (everything written) and on the same home at its next start
// (everything read and kept), run for run. Each part is also timed alone on the second start.
// Usage: startup_files_bench [rounds]   (default 50; every home is a fresh folder under /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/setup.h"
#include "core/setup/legacy_runtime.h"
#include "core/setup/runtime_seed.h"

namespace fs = std::filesystem;

namespace {

double millis_of(const auto& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<double> fresh, again, skills, migration, devices;
  for (int i = 0; i < rounds; ++i) {
    char pattern[] = "/tmp/zorvik-startup-files-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path home(pattern);
    setenv("HOME", pattern, 1);
    fs::create_directories(home / ".zorvik-studio");
    fresh.push_back(millis_of([] { zorvik::app::prepare_agent_runtime_files(); }));
    again.push_back(millis_of([] { zorvik::app::prepare_agent_runtime_files(); }));
    const fs::path data = home / ".zorvik-studio";
    migration.push_back(millis_of([&] { zorvik::setup::migrate_legacy_runtime_folder(data); }));
    skills.push_back(millis_of([] { zorvik::setup::install_builtin_skills_and_memory(); }));
    devices.push_back(millis_of([&] { zorvik::setup::approve_paired_device_scope_upgrades(data / "agent-runtime"); }));
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  std::printf("rounds %d, medians in ms\n", rounds);
  std::printf("fresh home, whole step:       %8.3f\n", median_of(fresh));
  std::printf("next start, whole step:       %8.3f\n", median_of(again));
  std::printf("  legacy folder migration:    %8.3f\n", median_of(migration));
  std::printf("  built-in skills and memory: %8.3f\n", median_of(skills));
  std::printf("  device scope upgrades:      %8.3f\n", median_of(devices));
  return 0;
}
