#include "platform/contained_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/sigpipe_guard.h"
#include "platform/last_error.h"

namespace zorvik::platform {

namespace {

// What the supervisor tells this process, one record per write (atomic on a pipe).
struct Report {
  std::int32_t kind = 0;
  std::int32_t value = 0;   // started: the command's pid; start failed: errno; ended: wait status
  std::int32_t reaped = 0;  // ended: the command was reaped, so value holds its status
  std::int32_t tree_empty = 0;
};
constexpr std::int32_t kStarted = 1;
constexpr std::int32_t kStartFailed = 2;
constexpr std::int32_t kEnded = 3;

// The supervisor's descriptors, moved to these numbers before anything else runs in it.
constexpr int kControl = 3;  // from this process: "K" ends the tree, end of file means it is gone
constexpr int kStatus = 4;   // to this process: the reports
constexpr int kIn = 5;       // the command's standard streams
constexpr int kOut = 6;
constexpr int kErr = 7;
constexpr int kFirstFree = 8;

using internal::close_fd;

// ---- The supervisor and the command before exec. ----------------------------------------
// Both are forks of a threaded program: from here to exec (or _exit) only system calls, no
// allocation, no lock, no stdio.

struct Plan {
  char* const* argv;
  char* const* envp;
  const char* folder;
  pid_t app;
  char* const* filter_argv;  // none: the command gets no session bus
  const char* program;       // the command's own program, which the box program starts
};

// How long the bus filter may take to listen.
constexpr int kFilterReadyLimitMs = 10000;

std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void send_report(std::int32_t kind, std::int32_t value, bool reaped, bool tree_empty) {
  const Report report{kind, value, reaped ? 1 : 0, tree_empty ? 1 : 0};
  (void)!::write(kStatus, &report, sizeof report);
}

// Appends the decimal digits of `value` at `out`; the position after them.
char* put_decimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 24);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// The children of the supervisor (`self`), at most `room` of them: from the kernel's list of a
// task's children, else by reading every process's parent from /proc.
int children_of(pid_t self, pid_t* out, int room) {
  char path[64];
  char* end = put_decimal(put_text(path, "/proc/self/task/"), self);
  end = put_text(end, "/children");
  *end = '\0';
  int count = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[1024];
    long value = -1;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c >= '0' && c <= '9') {
          value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
          if (count < room) out[count++] = static_cast<pid_t>(value);
          value = -1;
        }
      }
    }
    if (value >= 0 && count < room) out[count++] = static_cast<pid_t>(value);
    ::close(fd);
    return count;
  }
  // Without that list: every process's parent, field 4 of its stat line.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + offset);
      offset += entry->reclen;
      long pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || c == entry->name) continue;
      char stat_path[48];
      char* stat_end = put_text(put_decimal(put_text(stat_path, "/proc/"), pid), "/stat");
      *stat_end = '\0';
      const int stat_fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      char line[512];
      const ssize_t n = ::read(stat_fd, line, sizeof line - 1);
      ::close(stat_fd);
      if (n <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, so the last ")" counts.
      ssize_t close_paren = -1;
      for (ssize_t i = 0; i < n; ++i)
        if (line[i] == ')') close_paren = i;
      if (close_paren < 0 || close_paren + 4 >= n) continue;
      long parent = 0;
      for (ssize_t i = close_paren + 4; i < n && line[i] >= '0' && line[i] <= '9'; ++i)
        parent = parent * 10 + (line[i] - '0');
      if (parent == self && count < room) out[count++] = static_cast<pid_t>(pid);
    }
  }
  ::close(proc);
  return count;
}

// Kills every process of the tree until the supervisor has no child left, or the limit passes
// (false then). Reaps all it can, and the command's status on the way when it is among them.
bool end_tree(pid_t self, pid_t command, bool& reaped, int& status, int signal_fd) {
  const std::int64_t limit = monotonic_ms() + kTreeEndLimit.count();
  for (;;) {
    for (;;) {
      int st = 0;
      const pid_t done = ::waitpid(-1, &st, WNOHANG);
      if (done > 0) {
        if (done == command) {
          reaped = true;
          status = st;
        }
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return true;  // ECHILD: nothing of the tree is left
      break;
    }
    // Orphans come to the supervisor as their parents die: each round kills the children it
    // has now, with their groups, and the next round those that came to it meanwhile.
    pid_t children[256];
    const int count = children_of(self, children, 256);
    for (int i = 0; i < count; ++i) {
      if (::getpgid(children[i]) == children[i]) ::kill(-children[i], SIGKILL);
      ::kill(children[i], SIGKILL);
    }
    const std::int64_t left = limit - monotonic_ms();
    if (left <= 0) return false;
    pollfd wake{signal_fd, POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(left < 20 ? left : 20));
    signalfd_siginfo drained{};
    while (signal_fd >= 0 && ::read(signal_fd, &drained, sizeof drained) == sizeof drained) {
    }
  }
}

[[noreturn]] void run_command(const Plan& plan, pid_t supervisor, int go_read, int go_write, int failed_read,
                              int failed_write, int sync_read) {
  auto fail = [failed_write] {
    const int e = errno;
    (void)!::write(failed_write, &e, sizeof e);
    _exit(127);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) _exit(127);
  ::setpgid(0, 0);
  ::close(go_write);
  ::close(failed_read);
  if (::dup2(kIn, 0) < 0 || ::dup2(kOut, 1) < 0 || ::dup2(kErr, 2) < 0) fail();
  for (int fd = kControl; fd < kFirstFree; ++fd) ::close(fd);
  // The box holds the filter's life: the filter ends once nothing holds this end any more.
  if (sync_read >= 0 && ::dup2(sync_read, kBoxSyncDescriptor) < 0) fail();
  if (plan.folder && *plan.folder && ::chdir(plan.folder) != 0) fail();
  // The box program would report a program it cannot start only in its output: the same check
  // here gives the start the error of the exec.
  if (::access(plan.program, X_OK) != 0) fail();
  // Suspended until the supervisor has placed it.
  char go = 0;
  ssize_t got = 0;
  do {
    got = ::read(go_read, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) _exit(127);
  ::close(go_read);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  fail();
  _exit(127);
}

[[noreturn]] void run_supervisor(const Plan& plan, const std::array<int, 5>& given) {
  // Signals stay blocked (the forking thread blocked them all); those that matter are read
  // through a descriptor. Dispositions go back to the defaults for the command.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != plan.app) _exit(0);

  std::array<int, 5> high{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    high[i] = ::fcntl(given[i], F_DUPFD, 64);
    if (high[i] < 0) _exit(0);
  }
  for (std::size_t i = 0; i < high.size(); ++i) {
    if (::dup2(high[i], kControl + static_cast<int>(i)) < 0) _exit(0);
  }
  // Nothing of this process stays open here: no other run's pipes, no database, no socket.
  ::close_range(kFirstFree, ~0U, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_report(kStartFailed, errno, false, true);
    _exit(0);
  }
  int go[2] = {-1, -1};
  int failed[2] = {-1, -1};
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
    send_report(kStartFailed, errno, false, true);
    _exit(0);
  }
  const pid_t self = ::getpid();
  int sync[2] = {-1, -1};
  if (plan.filter_argv != nullptr) {
    if (::pipe2(sync, O_CLOEXEC) != 0) {
      send_report(kStartFailed, errno, false, true);
      _exit(0);
    }
    const pid_t filter = ::fork();
    if (filter < 0) {
      send_report(kStartFailed, errno, false, true);
      _exit(0);
    }
    if (filter == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) _exit(127);
      if (::dup2(sync[1], kBoxSyncDescriptor) < 0) _exit(127);
      ::close_range(kBoxSyncDescriptor + 1, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char* const no_environment[] = {nullptr};
      ::execve(plan.filter_argv[0], plan.filter_argv, no_environment);
      _exit(127);
    }
    ::close(sync[1]);
    // One byte once it listens; the end of the pipe when it failed.
    pollfd ready{sync[0], POLLIN, 0};
    char byte = 0;
    int polled = 0;
    do {
      polled = ::poll(&ready, 1, kFilterReadyLimitMs);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0 || ::read(sync[0], &byte, 1) != 1) {
      ::kill(filter, SIGKILL);
      int ignored = 0;
      while (::waitpid(filter, &ignored, 0) < 0 && errno == EINTR) {
      }
      send_report(kStartFailed, ECONNREFUSED, false, true);
      _exit(0);
    }
  }
  const pid_t command = ::fork();
  if (command < 0) {
    send_report(kStartFailed, errno, false, true);
    _exit(0);
  }
  if (command == 0) run_command(plan, self, go[0], go[1], failed[0], failed[1], sync[0]);
  if (sync[0] >= 0) ::close(sync[0]);
  ::close(go[0]);
  ::close(failed[1]);
  ::close(kIn);
  ::close(kOut);
  ::close(kErr);
  // Placed: its own group, under this subreaper. Then it may run.
  ::setpgid(command, command);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int start_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(failed[0], &start_errno, sizeof start_errno);
  } while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
    send_report(kStartFailed, start_errno, false, true);
    _exit(0);
  }
  send_report(kStarted, command, false, false);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&watched, sig);
  const int signal_fd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    pollfd watch[2] = {{kControl, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    (void)::poll(watch, 2, signal_fd < 0 ? 20 : -1);
    bool app_gone = false;
    bool end_asked = false;
    bool command_exited = false;
    if (watch[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signal_fd, &info, sizeof info) == sizeof info) {
        // The parent-death signal also comes when only the thread that started the run ends;
        // the application is gone only when this process was handed to another parent.
        if (info.ssi_signo != SIGCHLD && ::getppid() != plan.app) app_gone = true;
      }
    }
    if (signal_fd < 0 && ::getppid() != plan.app) app_gone = true;
    if (watch[0].revents != 0) {
      char asked = 0;
      const ssize_t n = ::read(kControl, &asked, 1);
      if (n == 1) {
        end_asked = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        app_gone = true;
      }
    }
    // The command's exit is seen without reaping it, so that its group's number cannot be
    // reused before the group is killed; other ended processes are reaped as they come.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == command) {
        command_exited = true;
        break;
      }
      int ignored = 0;
      ::waitpid(info.si_pid, &ignored, 0);
    }
    if (!app_gone && !end_asked && !command_exited) continue;
    ::kill(-command, SIGKILL);
    if (!command_exited) ::kill(command, SIGKILL);
    bool reaped = false;
    int status = 0;
    const bool empty = end_tree(self, command, reaped, status, signal_fd);
    if (!app_gone) send_report(kEnded, status, reaped, empty);
    _exit(0);
  }
}

// Reads exactly one report, waiting at most until `until` (none: without limit).
enum class ReportRead { report, gone, timed_out };
ReportRead read_one(int fd, Report& report, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ReportRead::timed_out;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return ReportRead::gone;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, &report, sizeof report);
    if (n == sizeof report) return ReportRead::report;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return ReportRead::gone;
  }
}

}  // namespace

std::expected<void, std::string> contained_start_possible(const std::vector<std::string>& environment) {
  ZORVIK_TRY(command_box_support());
  for (const auto& entry : environment) {
    constexpr std::string_view kBus = "DBUS_SESSION_BUS_ADDRESS=";
    if (!entry.starts_with(kBus)) continue;
    ZORVIK_TRY(session_bus_socket_paths(std::string_view(entry).substr(kBus.size())));
  }
  return {};
}

std::expected<ContainedProcess, std::error_code> ContainedProcess::start(const ContainedSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty() || spec.argv[0][0] != '/')
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Nothing runs unboxed.
  if (!command_box_support()) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  auto box = plan_box(spec.argv, spec.environment, spec.working_folder, spec.box);
  if (!box) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  // From here on the filter's folder is removed on every way out.
  struct FolderGuard {
    std::filesystem::path folder;
    ~FolderGuard() { remove_box_folder(folder); }
  } folder_guard{box->bus_folder};
  const auto pointers = [](const std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(box->argv);
  std::vector<char*> envp = pointers(box->environment);
  std::vector<char*> filter_argv = pointers(box->filter_argv);

  int control[2] = {-1, -1}, status[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* fd : {&control[0], &control[1], &status[0], &status[1], &in[0], &in[1], &out[0], &out[1], &err[0],
                    &err[1], &null_fd})
      close_fd(*fd);
  };
  if (!spec.stdin_bytes) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(last_error());
  }
  if (pipe2(control, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0 ||
      (spec.stdin_bytes && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    const auto error = last_error();
    close_all();
    return std::unexpected(error);
  }
  const Plan plan{argv.data(),
                  envp.data(),
                  spec.working_folder.c_str(),
                  ::getpid(),
                  box->filter_argv.empty() ? nullptr : filter_argv.data(),
                  spec.argv[0].c_str()};
  const std::array<int, 5> given{control[0], status[1], spec.stdin_bytes ? in[0] : null_fd, out[1], err[1]};

  // No handler of this process may run in the supervisor: every signal stays blocked there.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t supervisor = ::fork();
  if (supervisor == 0) run_supervisor(plan, given);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (supervisor < 0) {
    close_all();
    return std::unexpected(std::error_code(fork_errno, std::system_category()));
  }
  close_fd(control[0]);
  close_fd(status[1]);
  close_fd(in[0]);
  close_fd(null_fd);
  close_fd(out[1]);
  close_fd(err[1]);

  ContainedProcess process;
  process.supervisor_ = supervisor;
  process.control_fd_ = std::exchange(control[1], -1);
  process.status_fd_ = std::exchange(status[0], -1);
  process.stdin_fd_ = std::exchange(in[1], -1);
  process.stdout_fd_ = std::exchange(out[0], -1);
  process.stderr_fd_ = std::exchange(err[0], -1);
  Report first;
  const ReportRead read = read_one(process.status_fd_, first, std::nullopt);
  if (read != ReportRead::report || first.kind != kStarted) {
    // The supervisor has ended (or ends now that the control pipe closes): reap it.
    const int error = read == ReportRead::report && first.kind == kStartFailed ? first.value : ECHILD;
    process.release();
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  process.pid_ = first.value;
  process.bus_folder_ = std::exchange(folder_guard.folder, {});
  if (process.stdin_fd_ >= 0) {
    process.stdin_bytes_ = *spec.stdin_bytes;
    ::fcntl(process.stdin_fd_, F_SETFL, ::fcntl(process.stdin_fd_, F_GETFL) | O_NONBLOCK);
    if (process.stdin_bytes_.empty()) close_fd(process.stdin_fd_);
  }
  return process;
}

ContainedProcess::ContainedProcess(ContainedProcess&& other) noexcept { *this = std::move(other); }

ContainedProcess& ContainedProcess::operator=(ContainedProcess&& other) noexcept {
  if (this == &other) return *this;
  release();
  supervisor_ = std::exchange(other.supervisor_, -1);
  pid_ = std::exchange(other.pid_, -1);
  control_fd_ = std::exchange(other.control_fd_, -1);
  status_fd_ = std::exchange(other.status_fd_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  stdin_bytes_ = std::exchange(other.stdin_bytes_, {});
  stdin_written_ = std::exchange(other.stdin_written_, 0);
  end_ = std::exchange(other.end_, std::nullopt);
  bus_folder_ = std::exchange(other.bus_folder_, {});
  return *this;
}

ContainedProcess::~ContainedProcess() { release(); }

void ContainedProcess::release() {
  // The end of the control pipe tells a supervisor still running to end the tree and go.
  close_fd(control_fd_);
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(status_fd_);
  if (supervisor_ > 0) {
    int ignored = 0;
    while (::waitpid(supervisor_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  supervisor_ = -1;
  pid_ = -1;
  remove_box_folder(std::exchange(bus_folder_, {}));
}

bool ContainedProcess::read_report() {
  // Called once poll() saw the pipe readable: a whole report is there, or the end of the pipe.
  Report report;
  if (read_one(status_fd_, report, std::nullopt) != ReportRead::report || report.kind != kEnded) return false;
  TreeEnd end;
  if (report.reaped) end.exit = child_exit_from_status(report.value);
  end.tree_empty = report.tree_empty != 0;
  end_ = end;
  return true;
}

ContainedActivity ContainedProcess::pump(const std::function<void(ChildOutput, std::string_view)>& sink,
                                         std::chrono::steady_clock::time_point until) {
  ContainedActivity activity;
  auto state = [&] {
    activity.ended = end_.has_value();
    activity.out_open = stdout_fd_ >= 0;
    activity.err_open = stderr_fd_ >= 0;
    return activity;
  };
  if (supervisor_ <= 0 && !end_) {
    activity.failure = std::make_error_code(std::errc::no_child_process);
    return state();
  }
  pollfd fds[4];
  nfds_t count = 0;
  const bool watch_status = !end_ && status_fd_ >= 0;
  if (watch_status) fds[count++] = pollfd{status_fd_, POLLIN, 0};
  if (stdout_fd_ >= 0) fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
  if (stdin_fd_ >= 0) fds[count++] = pollfd{stdin_fd_, POLLOUT, 0};
  if (count == 0) return state();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  const int ready = ::poll(fds, count, left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left));
  if (ready < 0) {
    if (errno != EINTR) activity.failure = last_error();
    return state();
  }
  char buffer[16384];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    if (watch_status && fd == status_fd_) {
      if (read_report()) {
        int ignored = 0;
        while (::waitpid(supervisor_, &ignored, 0) < 0 && errno == EINTR) {
        }
        supervisor_ = -1;
      } else {
        activity.failure = std::make_error_code(std::errc::no_child_process);
        activity.supervisor_vanished = true;
      }
      continue;
    }
    if (fd == stdin_fd_) {
      internal::SigpipeGuard no_sigpipe;
      const ssize_t n = ::write(stdin_fd_, stdin_bytes_.data() + stdin_written_, stdin_bytes_.size() - stdin_written_);
      if (n > 0) stdin_written_ += static_cast<std::size_t>(n);
      // A command that stops reading gets no more; that is not a failure of the run.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_written_ == stdin_bytes_.size()) {
        close_fd(stdin_fd_);
        stdin_bytes_.clear();
      }
      continue;
    }
    int& stream = fd == stdout_fd_ ? stdout_fd_ : stderr_fd_;
    const ChildOutput which = fd == stdout_fd_ ? ChildOutput::out : ChildOutput::err;
    const ssize_t n = ::read(stream, buffer, sizeof buffer);
    if (n > 0) {
      sink(which, std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(stream);
    }
  }
  return state();
}

std::expected<TreeEnd, std::error_code> ContainedProcess::terminate() {
  if (end_) return *end_;
  if (supervisor_ <= 0 || control_fd_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  close_fd(stdin_fd_);
  {
    internal::SigpipeGuard no_sigpipe;
    (void)!::write(control_fd_, "K", 1);
  }
  Report report;
  const auto until = std::chrono::steady_clock::now() + kTreeEndLimit + std::chrono::seconds(1);
  const ReportRead read = read_one(status_fd_, report, until);
  if (read == ReportRead::timed_out) return std::unexpected(std::make_error_code(std::errc::timed_out));
  if (read != ReportRead::report || report.kind != kEnded)
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  TreeEnd end;
  if (report.reaped) end.exit = child_exit_from_status(report.value);
  end.tree_empty = report.tree_empty != 0;
  end_ = end;
  int ignored = 0;
  while (::waitpid(supervisor_, &ignored, 0) < 0 && errno == EINTR) {
  }
  supervisor_ = -1;
  return end;
}

}  // namespace zorvik::platform
