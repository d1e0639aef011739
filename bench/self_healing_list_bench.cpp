// The listing of saved skills, authored tools and sub-agents against a plain walk of the same
// store, one run. 50 skills, 50 tools and 20 sub-agents of 4 KiB each (front matter, prose with a
// few two-byte characters); the plain side reads each folder, stats every entry and its described
// file and reads that file whole, which is the least any listing with headlines must do.
// Usage: self_healing_list_bench [rounds]   (default 500; the home is a fresh folder under /tmp)
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/skills/listing.h"

namespace fs = std::filesystem;

namespace {

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string file_of_4k(const std::string& name) {
  std::string text = "---\nname: " + name + "\ndescription: Does one small useful thing for " + name + "\n---\n\n";
  const std::string line = "A line of prose about caf\u00e9 work and what this one does, kept short.\n";
  while (text.size() + line.size() <= 4096) text += line;
  return text + std::string(4096 - text.size(), '.');
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text.size();
}

// Reads the folder, stats each entry and its described file, and reads that file.
std::size_t plain_walk(const std::string& folder, const char* described) {
  std::size_t total = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + "/" + entry->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (described != nullptr) {
      path += "/";
      path += described;
      if (::stat(path.c_str(), &st) != 0) continue;
    }
    total += static_cast<std::size_t>(st.st_size) + read_whole(path);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  char templ[] = "/tmp/zorvik-listing-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);
  unsetenv("USERPROFILE");
  const fs::path data = home / ".zorvik-studio";
  for (int i = 0; i < 50; ++i) {
    const std::string skill = "skill-" + std::to_string(i);
    write_file(data / "skills" / skill / "SKILL.md", file_of_4k(skill));
    write_file(data / "tools" / ("tool-" + std::to_string(i) + ".py"), file_of_4k("tool"));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string agent = "agent-" + std::to_string(i);
    write_file(data / "agents" / agent / "AGENT.md", file_of_4k(agent));
  }
  const std::string skills = (data / "skills").string();
  const std::string tools = (data / "tools").string();
  const std::string agents = (data / "agents").string();
  auto plain = [&] {
    return plain_walk(skills, "SKILL.md") + plain_walk(tools, nullptr) + plain_walk(agents, "AGENT.md");
  };
  auto listed = [] {
    auto entries = zorvik::skills::list_self_healing_entries(std::nullopt);
    return entries ? entries->size() : 0;
  };

  std::size_t sink = listed() + plain();  // warm
  if (listed() != 120) {
    std::fprintf(stderr, "the listing did not find the 120 entries\n");
    return 1;
  }
  double listing_ms = 0;
  double plain_ms = 0;
  // Interleaved, so that both sides see the same machine load.
  for (int i = 0; i < rounds; ++i) {
    double start = cpu_ms();
    sink += listed();
    listing_ms += cpu_ms() - start;
    start = cpu_ms();
    sink += plain();
    plain_ms += cpu_ms() - start;
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("self-extension listing, 50 skills, 50 tools, 20 agents of 4 KiB, %d rounds (thread CPU time)\n", rounds);
  std::printf("  listing     %8.1f us per listing\n", listing_ms * 1000 / rounds);
  std::printf("  plain walk  %8.1f us per walk\n", plain_ms * 1000 / rounds);
  std::printf("  ratio       %8.2fx   (load average %.2f %.2f %.2f; checksum %zu)\n", listing_ms / plain_ms, load[0],
              load[1], load[2], sink % 10);
  fs::remove_all(home);
  return 0;
}
