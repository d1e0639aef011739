// One contracted write (mint the undo record, then write under it: check, pre-state, arm, the
// transactional overwrite of an existing file, the check of the new file, commit, cleanup)
// against what its durability costs at the least: N plain durable replaces of a manifest-sized
// file (write, fsync, rename, folder fsync), N being the publications the contracted write makes,
// plus one plain durable write of the content. Both take turns run for run, for 4 KiB and 1 MiB
// of content, in a folder on the disk (/var/tmp) and one on tmpfs (/dev/shm), made and removed
// here. The report gives N, the medians and their ratio, the flushes of one contracted write as
// strace counts them (when strace is installed) and the load average.
// Usage: contracted_write_bench [--runs N]          (default 30)
//        contracted_write_bench --write-only BASE    (one contracted write of 4 KiB, under strace)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "core/files/contract.h"
#include "core/files/manifest_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::bench::median;
using zorvik::files::RollbackOperation;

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

// One contracted overwrite of `target` (which exists) with `content`; the publications it made.
bool contracted_write(const fs::path& target, const std::string& content) {
  const auto scope = zorvik::files::test::test_scope();
  const RollbackOperation op = RollbackOperation::binary_write;
  auto contract = zorvik::files::mint_rollback_contract(scope, op, {target.string()}, 1h);
  if (!contract) {
    std::fprintf(stderr, "mint: %s\n", contract.error().message.c_str());
    return false;
  }
  auto written = zorvik::files::write_binary_under_contract(*contract, scope, target.string(), content);
  if (!written) std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
  return written.has_value();
}

fs::path fresh_base(const char* root) {
  std::string pattern = std::string(root) + "/contracted-write-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path base = pattern;
  fs::create_directories(base / "home");
  fs::create_directories(base / "work");
  fs::create_directories(base / "plain");
  ::setenv("HOME", (base / "home").c_str(), 1);
  return base;
}

int write_only(const char* root) {
  const fs::path base = fresh_base(root);
  std::ofstream(base / "work" / "target.bin", std::ios::binary) << std::string(4096, 'a');
  const bool ok = contracted_write(base / "work" / "target.bin", std::string(4096, 'b'));
  fs::remove_all(base);
  return ok ? 0 : 1;
}

double flushes_of_one_write(const char* self, const char* root) {
  return zorvik::bench::successful_flushes(std::string(self) + " --write-only " + root);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
    if (arg == "--write-only") return write_only(argv[i + 1]);
  }
  // A forward overwrite of an existing file: mint, arm, seven overwrite steps, commit and the
  // two cleanup steps.
  constexpr int kPublications = 12;
  const std::string manifest_sized(zorvik::files::render_rollback_manifest(
                                       zorvik::files::test::existing_file_manifest("/home/owner/report.txt", true))
                                       ->size(),
                                   'm');
  std::printf("publications per contracted write (N): %d; manifest-sized file: %zu bytes\n", kPublications,
              manifest_sized.size());
  for (const char* root : {"/var/tmp", "/dev/shm"}) {
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1048576}}) {
      const fs::path base = fresh_base(root);
      if (base.empty()) return 1;
      const fs::path target = base / "work" / "target.bin";
      std::ofstream(target, std::ios::binary) << std::string(size, 'a');
      std::vector<double> contracted_us;
      std::vector<double> plain_us;
      for (int i = 0; i < runs; ++i) {
        const std::string content(size, static_cast<char>('b' + i % 20));
        auto start = std::chrono::steady_clock::now();
        if (!contracted_write(target, content)) return 1;
        contracted_us.push_back(since(start));
        start = std::chrono::steady_clock::now();
        bool ok = true;
        for (int p = 0; p < kPublications; ++p)
          ok = durable_replace(base / "plain", "manifest.json", manifest_sized) && ok;
        ok = durable_replace(base / "plain", "content.bin", content) && ok;
        if (!ok) return 1;
        plain_us.push_back(since(start));
      }
      fs::remove_all(base);
      const double c = median(contracted_us);
      const double p = median(plain_us);
      std::printf(
          "%-8s %7zu bytes: contracted median %.0f us, N plain publications + content median %.0f us, "
          "ratio %.2f (target <= 1.5)\n",
          root, size, c, p, c / p);
    }
  }
  for (const char* root : {"/var/tmp", "/dev/shm"}) {
    const double flushes = flushes_of_one_write(argv[0], root);
    if (flushes >= 0)
      std::printf("flushes of one contracted write of 4 KiB in %s: %.0f\n", root, flushes);
    else
      std::printf("flushes: not measured (strace not available)\n");
  }
  double load[3] = {-1, -1, -1};
  ::getloadavg(load, 3);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
