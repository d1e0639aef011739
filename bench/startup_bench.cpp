// Whole-process start-up cost, spawn to exit: `/bin/true`, `zorvik-studio --smoke-check`, the three
// listings (`--cli-tool-list`, `--cli-mcp-list`, `--cli-tasks-list`) and
// `zorvik-studio --cli-instructions-context hello`, each run from an empty home folder (and the MCP
// listing once more from a home where an untimed first listing has made the registry). The
// commands take turns run for run (A B C A B C ...) so that a change in the machine's load falls
// on all of them alike; the report gives each one's median and its ratio to `/bin/true`, for the
// time from spawn to exit and for the processor time the process used (user and system), which a
// busy machine disturbs less.
// With --before, an earlier build's run of each command takes its turn in the same rotation, so
// that a change is measured before and after in one session.
// Usage: startup_bench [--runs N] [--bin PATH-TO-ZORVIK-STUDIO] [--before PATH-TO-AN-EARLIER-ONE]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

using zorvik::bench::environment_with_home;
using zorvik::bench::median;
using zorvik::bench::Timing;

struct Command {
  std::string label;
  std::vector<std::string> argv;
  // Run once, untimed, in the new home before the timed run: what an earlier start left there.
  std::vector<std::string> before_in_home;
  std::vector<double> millis;      // spawn to exit
  std::vector<double> cpu_millis;  // user and system time of the process
};

Timing time_one(const Command& command) {
  char pattern[] = "/tmp/zorvik-startup-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  const std::filesystem::path home(pattern);
  if (!command.before_in_home.empty() &&
      zorvik::bench::time_run(command.before_in_home, environment_with_home(home)).millis < 0)
    return {};
  const Timing t = zorvik::bench::time_run(command.argv, environment_with_home(home));
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string bin = ZORVIK_BIN;
  std::string before;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--bin")
      bin = argv[i + 1];
    else if (flag == "--before")
      before = argv[i + 1];
  }
  std::vector<Command> commands = {
      {"/bin/true", {"/bin/true"}, {}},
      {"--smoke-check", {bin, "--smoke-check"}, {}},
      {"--cli-tool-list", {bin, "--cli-tool-list"}, {}},
      {"--cli-mcp-list", {bin, "--cli-mcp-list"}, {}},
      // The same listing once the first one has made the registry's template.
      {"--cli-mcp-list, registry there", {bin, "--cli-mcp-list"}, {bin, "--cli-mcp-list"}},
      {"--cli-tasks-list", {bin, "--cli-tasks-list"}, {}},
      {"--cli-instructions-context hello", {bin, "--cli-instructions-context", "hello"}, {}},
  };
  // Each start-up command of the earlier build takes its turn right after the same one of this build.
  if (!before.empty()) {
    for (std::size_t i = commands.size() - 1; i >= 2; --i) {
      std::vector<std::string> earlier = commands[i - 1].argv;
      earlier.front() = before;
      std::vector<std::string> earlier_setup = commands[i - 1].before_in_home;
      if (!earlier_setup.empty()) earlier_setup.front() = before;
      commands.insert(commands.begin() + static_cast<std::ptrdiff_t>(i),
                      {commands[i - 1].label + " (before)", earlier, earlier_setup});
    }
  }
  // One untimed round first: the files are in the page cache for every timed run.
  for (auto& c : commands) {
    if (time_one(c).millis < 0) {
      std::fprintf(stderr, "startup_bench: %s failed or could not be started\n", c.label.c_str());
      return 1;
    }
  }
  const double load_before = zorvik::bench::load_average();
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
  std::printf("  load average (1 min) %.2f at the start of the timed runs, %.2f at their end\n", load_before,
              zorvik::bench::load_average());
  std::printf("  %-36s %19s %19s\n", "", "spawn to exit", "processor time");
  for (const auto& c : commands) {
    const double m = median(c.millis);
    const double cpu = median(c.cpu_millis);
    std::printf("  %-36s %8.3f ms %7.2fx %8.3f ms %7.2fx\n", c.label.c_str(), m, m / base, cpu,
                cpu_base > 0 ? cpu / cpu_base : 0.0);
  }
  return 0;
}
