#include "platform/process_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "platform/runtime.h"

namespace zorvik::platform {

std::expected<std::filesystem::path, std::error_code> executable_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return self.parent_path();
}

std::expected<std::vector<std::string>, std::error_code> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

namespace {

struct ChildFacts {
  std::string name;
  char state = 0;
};

// This process's children as /proc shows them: "pid (name) state ppid ...".
std::map<pid_t, ChildFacts> own_children() {
  std::map<pid_t, ChildFacts> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string number = entry.path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const char state = line[close + 2];
    const pid_t parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    if (parent != self) continue;
    children[static_cast<pid_t>(std::stol(number))] = {line.substr(open + 1, close - open - 1), state};
  }
  return children;
}

}  // namespace

bool is_self_or_own_child_named(pid_t pid, std::string_view child_name_prefix) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name sits between the first '(' and the last ')': it may hold either itself.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return false;
  const pid_t parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return parent == ::getpid() &&
         std::string_view(line).substr(open + 1, close - open - 1).starts_with(child_name_prefix);
}

void end_child_processes(std::string_view name_prefix, std::chrono::milliseconds grace) {
  std::map<pid_t, Clock::time_point> ending;  // pid -> when it was first seen ended
  for (const auto& [pid, facts] : own_children()) {
    if (std::string_view(facts.name).starts_with(name_prefix) && facts.state != 'Z') ::kill(pid, SIGTERM);
    if (std::string_view(facts.name).starts_with(name_prefix) || facts.state == 'Z') ending[pid] = {};
  }
  const auto deadline = Clock::now() + grace;
  // A watcher of the toolkit's may reap its own child as soon as it ends; a child still left
  // unreaped a moment after it ended is reaped here.
  constexpr auto kWatcherMoment = std::chrono::milliseconds(100);
  // A child the kill cannot end (stuck in the kernel) is not waited for without end.
  const auto give_up = deadline + std::chrono::seconds(5);
  while (!ending.empty() && Clock::now() < give_up) {
    const auto now = Clock::now();
    const auto children = own_children();
    for (auto it = ending.begin(); it != ending.end();) {
      const auto found = children.find(it->first);
      if (found == children.end()) {
        it = ending.erase(it);
        continue;
      }
      if (found->second.state == 'Z') {
        if (it->second == Clock::time_point{}) it->second = now;
        if (now - it->second >= kWatcherMoment && ::waitpid(it->first, nullptr, WNOHANG) != 0) {
          it = ending.erase(it);
          continue;
        }
      } else if (now >= deadline) {
        ::kill(it->first, SIGKILL);
      }
      ++it;
    }
    if (!ending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void reap_inherited_children() {
  std::vector<pid_t> inherited;
  for (const auto& [pid, facts] : own_children()) inherited.push_back(pid);
  if (inherited.empty()) return;
  auto reaper = start_named_thread("inherited-reap", [left = std::move(inherited)](std::stop_token) mutable {
    // Such a child usually ends at once (its parent's connections went with the earlier
    // program); the pause between looks grows for one that lives on.
    auto pause = std::chrono::milliseconds(10);
    while (!left.empty()) {
      std::erase_if(left, [](pid_t pid) {
        const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
        return waited == pid || (waited == -1 && errno != EINTR);
      });
      if (left.empty()) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  });
  if (reaper) reaper->detach();
}

std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::error_code(errno, std::system_category());
}

std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Only the standard streams carry over: a descriptor a library opened without close-on-exec
  // would otherwise stay open, unknown, in the new program, one more at every replacement.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  return std::error_code(errno, std::system_category());
}

namespace {

struct ReadOnlySpan {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The executable's loaded segments that are never written: not writable, and outside the range
// the loader relocates and then makes read-only (its pages differ from the file's).
std::vector<ReadOnlySpan> executable_read_only_spans() {
  struct Found {
    std::vector<ReadOnlySpan> spans;
    bool done = false;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* out = static_cast<Found*>(data);
        if (out->done) return 1;
        out->done = true;  // the first object is the executable itself
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        ReadOnlySpan relro;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& h = info->dlpi_phdr[i];
          if (h.p_type == PT_GNU_RELRO) relro = {info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz};
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& h = info->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || (h.p_flags & PF_W) || h.p_filesz == 0) continue;
          // Whole pages inside the part backed by the file.
          std::uintptr_t begin = (info->dlpi_addr + h.p_vaddr + page - 1) & ~(page - 1);
          std::uintptr_t end = (info->dlpi_addr + h.p_vaddr + h.p_filesz) & ~(page - 1);
          if (relro.end > relro.begin && begin < relro.end && relro.begin < end) {
            // Keep the relocated range out: take the part before it, or after it.
            if (begin < relro.begin)
              end = relro.begin & ~(page - 1);
            else
              begin = (relro.end + page - 1) & ~(page - 1);
          }
          if (end > begin) out->spans.push_back({begin, end});
        }
        return 1;
      },
      &found);
  return found.spans;
}

}  // namespace

std::size_t release_start_up_memory() {
  malloc_trim(0);
  std::size_t released = 0;
  for (const auto& span : executable_read_only_spans()) {
    if (madvise(reinterpret_cast<void*>(span.begin), span.end - span.begin, MADV_DONTNEED) == 0)
      released += span.end - span.begin;
  }
  return released;
}

}  // namespace zorvik::platform
