// Whole-process start-up cost, spawn to exit: `/bin/true`, `zorvik-studio --smoke-check` and
// `zorvik-studio --cli-instructions-context hello`, each run from an empty home folder. The
// commands take turns run for run (A B C A B C ...) so that a change in the machine's load falls
// on all of them alike; the report gives each one's median and its ratio to `/bin/true`, for the
// time from spawn to exit and for the processor time the process used (user and system), which a
// busy machine disturbs less.
// Usage: startup_bench [--runs N] [--bin PATH-TO-ZORVIK-STUDIO]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
  std::string label;
  std::vector<std::string> argv;
  std::vector<double> millis;      // spawn to exit
  std::vector<double> cpu_millis;  // user and system time of the process
};

struct Timing {
  double millis = -1;  // negative when the command could not run or failed
  double cpu_millis = -1;
};

// Every variable of ours except HOME, which points at the run's own empty folder.
std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

double to_millis(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

Timing time_one(const Command& command) {
  char pattern[] = "/tmp/zorvik-startup-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  const std::filesystem::path home(pattern);
  std::vector<std::string> env = environment_with_home(home);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> argv = command.argv;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  const bool spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0;
  if (spawned) wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  if (!spawned || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          to_millis(usage.ru_utime) + to_millis(usage.ru_stime)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string bin = ZORVIK_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--bin") bin = argv[i + 1];
  }
  std::vector<Command> commands = {
      {"/bin/true", {"/bin/true"}, {}},
      {"--smoke-check", {bin, "--smoke-check"}, {}},
      {"--cli-instructions-context hello", {bin, "--cli-instructions-context", "hello"}, {}},
  };
  // One untimed round first: the files are in the page cache for every timed run.
  for (auto& c : commands) {
    if (time_one(c).millis < 0) {
      std::fprintf(stderr, "startup_bench: %s failed or could not be started\n", c.label.c_str());
      return 1;
    }
  }
  for (int round = 0; round < runs; ++round) {
    for (auto& c : commands) {
      const Timing t = time_one(c);
      if (t.millis < 0) {
        std::fprintf(stderr, "startup_bench: %s failed in round %d\n", c.label.c_str(), round + 1);
        return 1;
      }
      c.millis.push_back(t.millis);
      c.cpu_millis.push_back(t.cpu_millis);
    }
  }
  const double base = median(commands.front().millis);
  const double cpu_base = median(commands.front().cpu_millis);
  std::printf("start-up, %d runs each, taking turns; medians and their ratio to /bin/true\n", runs);
  std::printf("  %-36s %19s %19s\n", "", "spawn to exit", "processor time");
  for (const auto& c : commands) {
    const double m = median(c.millis);
    const double cpu = median(c.cpu_millis);
    std::printf("  %-36s %8.3f ms %7.2fx %8.3f ms %7.2fx\n", c.label.c_str(), m, m / base, cpu,
                cpu_base > 0 ? cpu / cpu_base : 0.0);
  }
  return 0;
}
