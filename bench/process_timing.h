// Timing one run of a program from outside: spawn to exit, and the processor time (user and
// system) the process used, which a busy machine disturbs less. Shared by the benches that
// time whole commands.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zorvik::bench {

// Every variable of ours except HOME, which points at `home`.
inline std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

struct Timing {
  double millis = -1;  // negative when the command could not run or failed
  double cpu_millis = -1;
};

inline double to_millis(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Runs `argv` with exactly the environment `env`, output discarded; a failed run or one that
// exits other than 0 (or than `also_fine`, for a grep that found nothing) gives negative times.
inline Timing time_run(std::vector<std::string> argv, std::vector<std::string> env, int also_fine = 0) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  const bool spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0;
  if (spawned) wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned || !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != also_fine)) return {};
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          to_millis(usage.ru_utime) + to_millis(usage.ru_stime)};
}

// The load average of the last minute, reported beside every figure.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The fsync, fdatasync, sync_file_range and syncfs calls that succeeded while `command` (a shell
// line, its output discarded) ran under strace; negative without strace or when it failed.
inline double successful_flushes(const std::string& command) {
  if (::access("/usr/bin/strace", X_OK) != 0) return -1;
  char trace[] = "/tmp/zorvik-flush-trace-XXXXXX";
  const int fd = ::mkstemp(trace);
  if (fd < 0) return -1;
  ::close(fd);
  const std::string traced = std::string("/usr/bin/strace -f -qq -e trace=fsync,fdatasync,sync_file_range,syncfs -o ") +
                             trace + " " + command + " >/dev/null 2>&1";
  const int status = std::system(traced.c_str());
  double count = 0;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("sync") != std::string::npos && line.find("= 0") != std::string::npos) ++count;
  }
  ::unlink(trace);
  return status == 0 ? count : -1;
}

}  // namespace zorvik::bench
