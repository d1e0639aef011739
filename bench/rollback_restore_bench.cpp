// The restore of a committed 1 MiB write (the backward overwrite, its checks and cleanup)
// against what its durability costs at the least: N plain durable replaces of a manifest-sized
// file, N being the publications the restore makes, plus one plain durable write of the
// content; both take turns run for run. Then the start-up gate over a store of 4096 finished
// records against reading those 4096 manifests with plain reads. Each in a folder on the disk
// (/var/tmp) and one on tmpfs (/dev/shm), made and removed here. Prints medians, ratios and the
// load average.
// Usage: rollback_restore_bench [--runs N] [--records N] [--gate-runs N] [--root DIR]
//        (defaults 15, 4096, runs / 3; --root measures in that one folder's file system only, for a
//        profile of one of them)
#include <fcntl.h>
#include <stdlib.h>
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

#include "app/rollback_recovery_gate.h"
#include "base/uuid.h"
#include "core/files/contract.h"
#include "core/files/manifest_fixture.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::bench::median;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

bool durable_replace(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const fs::path temp = folder / (name + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder / name).c_str()) == 0;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

std::optional<zorvik::files::RollbackContract> committed_write(const fs::path& target, const std::string& content) {
  const auto scope = zorvik::files::test::test_scope();
  auto contract = zorvik::files::mint_rollback_contract(scope, zorvik::files::RollbackOperation::binary_write,
                                                        {target.string()}, 1h);
  if (!contract) {
    std::fprintf(stderr, "mint: %s\n", contract.error().message.c_str());
    return std::nullopt;
  }
  auto written = zorvik::files::write_binary_under_contract(*contract, scope, target.string(), content);
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
    return std::nullopt;
  }
  return *contract;
}

fs::path fresh_base(const char* root) {
  std::string pattern = std::string(root) + "/rollback-restore-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path base = pattern;
  fs::create_directories(base / "home");
  fs::create_directories(base / "work");
  fs::create_directories(base / "plain");
  ::setenv("HOME", (base / "home").c_str(), 1);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  int records = 4096;
  int gate_runs = 0;  // runs / 3 unless given
  std::vector<const char*> roots{"/var/tmp", "/dev/shm"};
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
    if (arg == "--records") records = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--gate-runs") gate_runs = std::max(3, std::atoi(argv[i + 1]));
    if (arg == "--root") roots = {argv[i + 1]};
  }
  // The restore of a committed overwrite: restoring, the seven steps of the backward overwrite,
  // the two cleanup steps and restored.
  constexpr int kPublications = 11;
  const std::string manifest_sized(zorvik::files::render_rollback_manifest(
                                       zorvik::files::test::existing_file_manifest("/home/owner/report.txt", true))
                                       ->size(),
                                   'm');
  const auto scope = zorvik::files::test::test_scope();
  std::printf("publications per restore (N): %d; manifest-sized file: %zu bytes\n", kPublications,
              manifest_sized.size());
  for (const char* root : roots) {
    const fs::path base = fresh_base(root);
    if (base.empty()) return 1;
    const std::size_t size = 1048576;
    const fs::path target = base / "work" / "target.bin";
    std::ofstream(target, std::ios::binary) << std::string(size, 'a');
    std::vector<double> restore_us;
    std::vector<double> plain_us;
    for (int i = 0; i < runs; ++i) {
      const std::string content(size, static_cast<char>('b' + i % 20));
      auto contract = committed_write(target, content);
      if (!contract) return 1;
      auto start = std::chrono::steady_clock::now();
      auto restored = zorvik::files::restore_rollback_locked(*contract, scope);
      restore_us.push_back(since(start));
      if (!restored || !restored->restored) {
        std::fprintf(stderr, "restore: %s\n", restored ? "nothing restored" : restored.error().message.c_str());
        return 1;
      }
      start = std::chrono::steady_clock::now();
      bool ok = true;
      for (int p = 0; p < kPublications; ++p)
        ok = durable_replace(base / "plain", "manifest.json", manifest_sized) && ok;
      ok = durable_replace(base / "plain", "content.bin", content) && ok;
      if (!ok) return 1;
      plain_us.push_back(since(start));
    }
    const double r = median(restore_us);
    const double p = median(plain_us);
    std::printf(
        "%-8s restore of a committed 1 MiB write: median %.0f us; N plain publications + content median "
        "%.0f us; ratio %.2f (target <= 1.5)\n",
        root, r, p, r / p);

    // The gate over finished records: clear the store, fill it with committed records.
    fs::remove_all(base / "home" / ".zorvik-studio" / zorvik::files::kRollbackStoreName);
    // 64 real committed writes, then copies of them under fresh references (each a record of
    // its own, as the gate sees it) up to the count: the store a busy week leaves.
    std::vector<zorvik::files::RollbackContract> made;
    for (int i = 0; i < std::min(records, 64); ++i) {
      const fs::path file = base / "work" / ("f" + std::to_string(i) + ".txt");
      auto contract = committed_write(file, "content " + std::to_string(i));
      if (!contract) return 1;
      made.push_back(*contract);
    }
    for (int i = static_cast<int>(made.size()); i < records; ++i) {
      const auto& model = made[static_cast<std::size_t>(i) % made.size()];
      auto manifest = zorvik::files::reload_rollback_manifest(model);
      if (!manifest) return 1;
      manifest->reference = std::string(zorvik::files::kRollbackReferencePrefix) + zorvik::random_uuid_text();
      const fs::path folder = model.directory.parent_path() / manifest->reference;
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all);
      if (fs::exists(model.directory / "target-0.bin")) {
        fs::copy_file(model.directory / "target-0.bin", folder / "target-0.bin");
        fs::permissions(folder / "target-0.bin", fs::perms::owner_read | fs::perms::owner_write);
      }
      if (!zorvik::files::write_rollback_manifest(folder, *manifest)) return 1;
    }
    const fs::path store = base / "home" / ".zorvik-studio" / zorvik::files::kRollbackStoreName;
    std::vector<double> gate_us;
    std::vector<double> read_us;
    for (int i = 0; i < (gate_runs > 0 ? gate_runs : std::max(3, runs / 3)); ++i) {
      auto start = std::chrono::steady_clock::now();
      auto report = zorvik::app::recover_rollback_records_at_start(zorvik::files::current_unix_millis);
      gate_us.push_back(since(start));
      if (!report) {
        std::fprintf(stderr, "gate: %s: %s\n", report.error().code.c_str(), report.error().message.c_str());
        return 1;
      }
      start = std::chrono::steady_clock::now();
      std::size_t bytes = 0;
      for (const auto& entry : fs::directory_iterator(store)) {
        std::ifstream in(entry.path() / "manifest.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
      }
      read_us.push_back(since(start));
      if (bytes == 0) return 1;
    }
    const double g = median(gate_us);
    const double plain = median(read_us);
    std::printf(
        "%-8s start-up gate over %d finished records: median %.0f us; plain reads of their manifests median "
        "%.0f us; ratio %.2f (target <= 2)\n",
        root, records, g, plain, g / plain);
    fs::remove_all(base);
  }
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
