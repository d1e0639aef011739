// The personal memory digest against plain reads of the same three files, one run. The profile,
// the preferences and the notes are each at the full 262,144 bytes an append allows (mostly ASCII
// with some two- and three-byte characters), and a stub listing answers 30 skills and 20 tools, so
// the digest does all its work: the folder, three whole reads with their UTF-8 check, the cuts, the
// escapes, both listings and the final bound. The plain side opens and reads the three files whole.
// Usage: memory_digest_bench [rounds]   (default 2000; the home is a fresh folder under /tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory/memory_files.h"
#include "core/memory/personal_digest.h"

namespace fs = std::filesystem;

namespace {

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string full_file(char letter) {
  const std::string line = std::string(60, letter) + " caf\u00e9 \u2014 <note> & more\n";
  std::string text;
  while (text.size() + line.size() <= zorvik::memory::kMaxMemoryFileBytes) text += line;
  return text;
}

std::size_t plain_reads(const std::vector<fs::path>& files) {
  std::size_t total = 0;
  std::string buffer(1 << 16, '\0');
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
    ::close(fd);
    total += text.size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  char templ[] = "/tmp/zorvik-memory-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);
  unsetenv("USERPROFILE");
  const fs::path folder = home / ".zorvik-studio" / "memory";
  fs::create_directories(folder);
  const std::vector<fs::path> files = {folder / "profile.md", folder / "preferences.md", folder / "notes.md"};
  std::ofstream(files[0], std::ios::binary) << full_file('p');
  std::ofstream(files[1], std::ios::binary) << full_file('r');
  std::ofstream(files[2], std::ios::binary) << full_file('n');
  zorvik::memory::install_self_extension_listing(
      [](std::string_view kind) -> zorvik::Result<std::vector<zorvik::memory::SelfExtensionHeadline>> {
        std::vector<zorvik::memory::SelfExtensionHeadline> entries;
        const int count = kind == "skill" ? 30 : 20;
        for (int i = 0; i < count; ++i)
          entries.push_back({std::string(kind) + "-" + std::to_string(i), "Does one small <useful> thing & more"});
        return entries;
      });

  std::size_t sink = zorvik::memory::build_personal_memory_block().size() + plain_reads(files);  // warm
  double digest_ms = 0;
  double plain_ms = 0;
  // Interleaved, so that both sides see the same machine load.
  for (int i = 0; i < rounds; ++i) {
    double start = cpu_ms();
    sink += zorvik::memory::build_personal_memory_block().size();
    digest_ms += cpu_ms() - start;
    start = cpu_ms();
    sink += plain_reads(files);
    plain_ms += cpu_ms() - start;
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("memory digest, 3 files of %llu bytes, 30 skills, 20 tools, %d rounds (thread CPU time)\n",
              static_cast<unsigned long long>(zorvik::memory::kMaxMemoryFileBytes), rounds);
  std::printf("  digest      %8.1f us per build\n", digest_ms * 1000 / rounds);
  std::printf("  plain reads %8.1f us per three reads\n", plain_ms * 1000 / rounds);
  std::printf("  ratio       %8.2fx   (load average %.2f %.2f %.2f; checksum %zu)\n", digest_ms / plain_ms, load[0],
              load[1], load[2], sink % 10);
  fs::remove_all(home);
  return 0;
}
