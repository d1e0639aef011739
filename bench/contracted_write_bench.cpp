// One contracted write (mint the undo record, then write under it: check, pre-state, arm, the
// transactional overwrite of an existing file, the check of the new file, commit, cleanup)
// against what its durability costs at the least: N plain durable replaces of a manifest-sized
// file (write, fsync, rename, folder fsync), N being the publications the contracted write makes,
// plus one plain durable write of the content. Both take turns run for run, for 4 KiB and 1 MiB
// of content, in a folder on the disk (/var/tmp) and one on tmpfs (/dev/shm), made and removed
// here. The report gives N, the medians and their ratio, the flushes of one contracted write as
// strace counts them (when strace is installed) and the load average.
// With --against-cp, instead: the write under an undo record of 4 KiB, 1 MiB and 16 MiB over an
// existing file, and its undo, each against `cp` + `sync` of the same bytes (in /var/tmp), with
// the KiB each side dirtied for the disk and the flushes of one write of 4 KiB and of its undo.
// Bytes hashed (the testing build's count, held by the files tests): the minting hashes the
// previous content once as it copies it; the write hashes the new content once (its checks of
// the target take the minting's digest while the target's stamp stands), the undo the current
// content once and the snapshot once; a folder others may write adds one pass over the installed
// content, a target others may write a pass at each check of it. Before 2026-12-27: six passes
// in the write, five in the undo.
// Usage: contracted_write_bench [--runs N] [--root DIR]  (default 30; --root: that folder's file
//                                                         system only, for a profile of it)
//        contracted_write_bench [--runs N] --against-cp
//        contracted_write_bench --write-only BASE    (one contracted write of 4 KiB, under strace)
//        contracted_write_bench --write-and-undo BASE (the same and its undo, under strace)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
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
#include "core/files/restore.h"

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

// One contracted overwrite of `target` (which exists) with `content`, and its undo when `undo`.
bool contracted_write(const fs::path& target, const std::string& content, bool undo = false) {
  const auto scope = zorvik::files::test::test_scope();
  const RollbackOperation op = RollbackOperation::binary_write;
  auto contract = zorvik::files::mint_rollback_contract(scope, op, {target.string()}, 1h);
  if (!contract) {
    std::fprintf(stderr, "mint: %s\n", contract.error().message.c_str());
    return false;
  }
  auto written = zorvik::files::write_binary_under_contract(*contract, scope, target.string(), content);
  if (!written) std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
  if (!written || !undo) return written.has_value();
  auto restored = zorvik::files::restore_rollback_locked(*contract, scope);
  if (!restored || !restored->restored) {
    std::fprintf(stderr, "restore: %s\n", restored ? "nothing restored" : restored.error().message.c_str());
    return false;
  }
  return true;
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

// `cp from to && sync to` through the shell, as one would make a durable copy by hand.
bool cp_and_sync(const fs::path& from, const fs::path& to) {
  const std::string command = "cp " + from.string() + " " + to.string() + " && sync " + to.string();
  return std::system(command.c_str()) == 0;
}

double cpu_ms_of_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return zorvik::bench::to_millis(usage.ru_utime) + zorvik::bench::to_millis(usage.ru_stime);
}

// The KiB this process (or its waited-for children, `cp` and `sync`) has dirtied for the disk so
// far: what each side sends to storage, apart from how long the disk takes.
double written_kib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_oublock) / 2;
}

// The write under an undo record (mint, then write over the existing file) and the undo of it,
// each against `cp` and `sync` of the same bytes, in a folder on the disk; medians, ratios and
// the processor time the write and the restore took in this process.
int against_cp(int runs) {
  const fs::path base = fresh_base("/var/tmp");
  if (base.empty()) return 1;
  const auto scope = zorvik::files::test::test_scope();
  for (const std::size_t size : {std::size_t{4096}, std::size_t{1048576}, std::size_t{16777216}}) {
    const int n = size > 1048576 ? std::max(5, runs / 3) : runs;
    const fs::path target = base / "work" / "target.bin";
    const fs::path before = base / "plain" / "before.bin";
    const fs::path after = base / "plain" / "after.bin";
    const fs::path copy = base / "plain" / "copy.bin";
    std::ofstream(target, std::ios::binary) << std::string(size, 'a');
    std::ofstream(before, std::ios::binary) << std::string(size, 'a');
    std::vector<double> write_ms, write_cpu, cp_ms, restore_ms, restore_cpu, back_ms;
    double write_kib = 0, cp_kib = 0, restore_kib = 0, back_kib = 0;
    for (int i = 0; i < n; ++i) {
      const std::string content(size, static_cast<char>('b' + i % 20));
      std::ofstream(after, std::ios::binary) << content;
      double cpu = cpu_ms_of_self();
      double kib = written_kib(RUSAGE_SELF);
      auto start = std::chrono::steady_clock::now();
      auto contract =
          zorvik::files::mint_rollback_contract(scope, RollbackOperation::binary_write, {target.string()}, 1h);
      if (!contract) return 1;
      if (!zorvik::files::write_binary_under_contract(*contract, scope, target.string(), content)) return 1;
      write_ms.push_back(since(start) / 1000);
      write_cpu.push_back(cpu_ms_of_self() - cpu);
      write_kib += written_kib(RUSAGE_SELF) - kib;
      kib = written_kib(RUSAGE_CHILDREN);
      start = std::chrono::steady_clock::now();
      if (!cp_and_sync(after, copy)) return 1;
      cp_ms.push_back(since(start) / 1000);
      cp_kib += written_kib(RUSAGE_CHILDREN) - kib;
      cpu = cpu_ms_of_self();
      kib = written_kib(RUSAGE_SELF);
      start = std::chrono::steady_clock::now();
      auto restored = zorvik::files::restore_rollback_locked(*contract, scope);
      restore_ms.push_back(since(start) / 1000);
      restore_cpu.push_back(cpu_ms_of_self() - cpu);
      restore_kib += written_kib(RUSAGE_SELF) - kib;
      if (!restored || !restored->restored) {
        std::fprintf(stderr, "restore: %s\n", restored ? "nothing restored" : restored.error().message.c_str());
        return 1;
      }
      kib = written_kib(RUSAGE_CHILDREN);
      start = std::chrono::steady_clock::now();
      if (!cp_and_sync(before, copy)) return 1;
      back_ms.push_back(since(start) / 1000);
      back_kib += written_kib(RUSAGE_CHILDREN) - kib;
    }
    const double w = median(write_ms), c = median(cp_ms), r = median(restore_ms), b = median(back_ms);
    std::printf(
        "/var/tmp %8zu bytes: write under an undo record %.1f ms (cpu %.1f) vs cp + sync %.1f ms, ratio %.2f; "
        "undo restore %.1f ms (cpu %.1f) vs cp back + sync %.1f ms, ratio %.2f (targets <= 1.5)\n",
        size, w, median(write_cpu), c, w / c, r, median(restore_cpu), b, r / b);
    std::printf(
        "/var/tmp %8zu bytes: KiB dirtied for the disk per run: write %.0f vs cp %.0f; restore %.0f vs cp back %.0f\n",
        size, write_kib / n, cp_kib / n, restore_kib / n, back_kib / n);
  }
  fs::remove_all(base);
  return 0;
}

int write_only(const char* root, bool undo) {
  const fs::path base = fresh_base(root);
  std::ofstream(base / "work" / "target.bin", std::ios::binary) << std::string(4096, 'a');
  const bool ok = contracted_write(base / "work" / "target.bin", std::string(4096, 'b'), undo);
  fs::remove_all(base);
  return ok ? 0 : 1;
}

double flushes_of_one_write(const char* self, const char* root) {
  return zorvik::bench::successful_flushes(std::string(self) + " --write-only " + root);
}

// The flushes of the undo of one write: those of a write and its undo less those of the write.
double flushes_of_one_undo(const char* self, const char* root) {
  const double both = zorvik::bench::successful_flushes(std::string(self) + " --write-and-undo " + root);
  const double write = flushes_of_one_write(self, root);
  return both < 0 || write < 0 ? -1 : both - write;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::vector<const char*> roots{"/var/tmp", "/dev/shm"};
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(3, std::atoi(argv[i + 1]));
    if (arg == "--root") roots = {argv[i + 1]};
    if (arg == "--write-only") return write_only(argv[i + 1], false);
    if (arg == "--write-and-undo") return write_only(argv[i + 1], true);
  }
  if (argc > 1 && std::string(argv[argc - 1]) == "--against-cp") {
    const int status = against_cp(runs);
    const double write = flushes_of_one_write(argv[0], "/var/tmp");
    const double undo = flushes_of_one_undo(argv[0], "/var/tmp");
    if (write >= 0 && undo >= 0)
      std::printf("flushes in /var/tmp of the write under an undo record (minting included): %.0f; of its undo: %.0f\n",
                  write, undo);
    double load[3] = {-1, -1, -1};
    ::getloadavg(load, 3);
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return status;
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
  for (const char* root : roots) {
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
  for (const char* root : roots) {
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
