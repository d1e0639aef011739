// The desktop start, from process start to the overlay page's first paint, on a fresh home and on
// a home after one start, side by side with `zorvik-studio --smoke-check` and `/bin/true`. The
// kinds take turns run for run (fresh, after one start, smoke check, true, fresh, ...) so that a
// change in the machine's load falls on all of them alike.
//
// Each desktop run starts the program (the command-line entry, which hands over to the desktop
// executable) under a private X server (Xvfb, as the whole-application tests use) with
// ZORVIK_STARTUP_TIMING=1, which makes it write a mark on standard error at each start-up step,
// and ZORVIK_DEMO=1, which makes the overlay its first window. The run ends at the overlay's first
// paint. The report gives, per step, the median time since the spawn and the median cost of the
// step (the time since the mark before it), and the processor time the process used until then.
// The home "after one start" is one home started once before the timed runs and used by every
// run of that kind: a start changes nothing in a home that has been started once.
//
// Run it with a Secret Service on the session bus, as the tests run (tests/with-session.sh), or
// the credential probe measures a missing service.
// Usage: desktop_start_bench [--runs N] [--bin PATH-TO-ZORVIK-STUDIO]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using zorvik::bench::environment_with_home;
using zorvik::bench::median;

constexpr int kStepTimeoutMs = 60000;
constexpr const char* kFirstPaint = "first paint of the overlay";

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A private X server; its display name, or nothing when it did not start.
struct XServer {
  pid_t pid = -1;
  std::string display;
  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_xvfb(XServer& server) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                "-nolisten",     "tcp"};
  auto cargv = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const bool spawned = posix_spawn(&server.pid, cargv[0], &actions, nullptr, cargv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (spawned && poll(&p, 1, kStepTimeoutMs) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) return false;
  server.display = ":" + number;
  return true;
}

struct Mark {
  std::string step;
  double ms = 0;  // since the spawn
};

struct DesktopRun {
  std::vector<Mark> marks;  // empty when the run failed
  double cpu_ms = 0;
  std::string failure;
};

// One start in `home`, ended at the first paint of the overlay.
DesktopRun run_desktop(const std::string& bin, const fs::path& home, const std::string& display) {
  DesktopRun run;
  std::vector<std::string> env = environment_with_home(home);
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("DISPLAY=") || e.starts_with("XDG_") || e.starts_with("ZORVIK_DEMO=") ||
           e.starts_with("WAYLAND_DISPLAY=");
  });
  for (std::string extra :
       {"DISPLAY=" + display, std::string("ZORVIK_STARTUP_TIMING=1"), std::string("ZORVIK_DEMO=1"),
        std::string("NO_AT_BRIDGE=1"), "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_DATA_HOME=" + (home / "share").string(), "XDG_CONFIG_HOME=" + (home / "config").string()})
    env.push_back(std::move(extra));
  fs::create_directories(home / "run");
  chmod((home / "run").c_str(), 0700);
  std::vector<std::string> argv{bin};
  auto cargv = pointers(argv);
  auto cenv = pointers(env);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    run.failure = "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const double start = monotonic_ms();
  const bool spawned = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err[1]);
  if (!spawned) {
    close(err[0]);
    run.failure = "could not start " + bin;
    return run;
  }
  // The marks: "[startup-timing] <monotonic ms> <step>".
  const std::string tag = "[startup-timing] ";
  std::string pending;
  bool painted = false;
  pollfd p{err[0], POLLIN, 0};
  while (!painted && poll(&p, 1, kStepTimeoutMs) > 0) {
    char buffer[4096];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.starts_with(tag)) continue;
      const std::string rest = line.substr(tag.size());
      const auto space = rest.find(' ');
      if (space == std::string::npos) continue;
      std::string step = rest.substr(space + 1);
      // The page's own report after the step name is left out of the step's name.
      if (step.starts_with("first paint")) {
        if (step.find("/overlay.html") == std::string::npos) continue;
        painted = true;
        step = kFirstPaint;
      } else if (step.starts_with("page loaded")) {
        step = "page loaded: " + step.substr(std::string("page loaded ").size());
      }
      run.marks.push_back({step, std::strtod(rest.c_str(), nullptr) - start});
    }
  }
  kill(-pid, SIGTERM);
  int status = 0;
  rusage usage{};
  // A normal end takes the event loop's next turn; a process that does not end is killed.
  for (int i = 0; i < 500; ++i) {
    if (wait4(pid, &status, WNOHANG, &usage) == pid) break;
    if (i == 499) {
      kill(-pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
    }
    usleep(10000);
  }
  kill(-pid, SIGKILL);  // what WebKit started in the group
  close(err[0]);
  run.cpu_ms = zorvik::bench::to_millis(usage.ru_utime) + zorvik::bench::to_millis(usage.ru_stime);
  if (!painted) {
    run.failure = "no first paint within " + std::to_string(kStepTimeoutMs / 1000) + " s";
    run.marks.clear();
  }
  return run;
}

fs::path new_home() {
  char pattern[] = "/tmp/zorvik-desktop-start-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

struct Kind {
  std::string label;
  std::vector<std::string> order;                    // step names, as first seen
  std::map<std::string, std::vector<double>> at;     // ms since spawn, per step
  std::map<std::string, std::vector<double>> costs;  // ms since the mark before
  std::vector<double> cpu_ms;

  void add(const DesktopRun& run) {
    double before = 0;
    for (const Mark& m : run.marks) {
      if (std::find(order.begin(), order.end(), m.step) == order.end()) order.push_back(m.step);
      at[m.step].push_back(m.ms);
      costs[m.step].push_back(m.ms - before);
      before = m.ms;
    }
    cpu_ms.push_back(run.cpu_ms);
  }
  void print() const {
    std::printf("  %s: medians over %zu runs; processor time of the process until the paint %.1f ms\n", label.c_str(),
                cpu_ms.size(), median(cpu_ms));
    std::printf("    %-74s %10s %10s\n", "step (mark written when it is done)", "since spawn", "step cost");
    for (const auto& step : order)
      std::printf("    %-74s %8.1f ms %7.1f ms\n", step.c_str(), median(at.at(step)), median(costs.at(step)));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string bin = ZORVIK_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--bin")
      bin = argv[i + 1];
  }
  XServer x;
  if (!start_xvfb(x)) {
    std::fprintf(stderr, "desktop_start_bench: Xvfb did not start\n");
    return 1;
  }
  const fs::path started_once = new_home();
  std::vector<fs::path> homes{started_once};
  // The home after one start, and an untimed fresh start so that every file is in the page cache.
  for (const fs::path& home : {started_once, new_home()}) {
    if (home != started_once) homes.push_back(home);
    const DesktopRun warmup = run_desktop(bin, home, x.display);
    if (warmup.marks.empty()) {
      std::fprintf(stderr, "desktop_start_bench: the untimed start failed: %s\n", warmup.failure.c_str());
      return 1;
    }
  }
  Kind fresh{"fresh home", {}, {}, {}, {}};
  Kind again{"home after one start", {}, {}, {}, {}};
  std::vector<double> smoke_ms, smoke_cpu, true_ms, true_cpu;
  const double load_before = zorvik::bench::load_average();
  for (int round = 0; round < runs; ++round) {
    const fs::path home = new_home();
    homes.push_back(home);
    for (Kind* kind : {&fresh, &again}) {
      const DesktopRun run = run_desktop(bin, kind == &fresh ? home : started_once, x.display);
      if (run.marks.empty()) {
        std::fprintf(stderr, "desktop_start_bench: %s, round %d: %s\n", kind->label.c_str(), round + 1,
                     run.failure.c_str());
        return 1;
      }
      kind->add(run);
    }
    const fs::path smoke_home = new_home();
    homes.push_back(smoke_home);
    const auto smoke = zorvik::bench::time_run({bin, "--smoke-check"}, environment_with_home(smoke_home));
    const auto truth = zorvik::bench::time_run({"/bin/true"}, environment_with_home(smoke_home));
    if (smoke.millis < 0 || truth.millis < 0) {
      std::fprintf(stderr, "desktop_start_bench: --smoke-check or /bin/true failed in round %d\n", round + 1);
      return 1;
    }
    smoke_ms.push_back(smoke.millis);
    smoke_cpu.push_back(smoke.cpu_millis);
    true_ms.push_back(truth.millis);
    true_cpu.push_back(truth.cpu_millis);
  }
  const double load_after = zorvik::bench::load_average();
  std::printf("desktop start to the overlay's first paint, %d runs of each kind, taking turns\n", runs);
  std::printf("  load average (1 min) %.2f at the start of the timed runs, %.2f at their end\n", load_before,
              load_after);
  fresh.print();
  again.print();
  std::printf("  %-36s %19s %19s\n", "side by side", "spawn to exit", "processor time");
  std::printf("  %-36s %16.3f ms %16.3f ms\n", "/bin/true", median(true_ms), median(true_cpu));
  std::printf("  %-36s %16.3f ms %16.3f ms\n", "zorvik-studio --smoke-check", median(smoke_ms), median(smoke_cpu));
  std::printf("  %-36s %16.3f ms %16.3f ms\n", "desktop start, fresh home", median(fresh.at.at(kFirstPaint)),
              median(fresh.cpu_ms));
  std::printf("  %-36s %16.3f ms %16.3f ms\n", "desktop start, after one start", median(again.at.at(kFirstPaint)),
              median(again.cpu_ms));
  std::error_code ignored;
  for (const auto& home : homes) fs::remove_all(home, ignored);
  return 0;
}
