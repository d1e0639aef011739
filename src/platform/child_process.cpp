#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/sigpipe_guard.h"
#include "platform/internal/stop_signal.h"
#include "platform/last_error.h"
#include "platform/system.h"

namespace zorvik::platform {

namespace {

using internal::close_fd;

// Milliseconds until the deadline for poll(): -1 without one, 0 once it has passed.
int poll_timeout(const ChildDeadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

bool past(const ChildDeadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

using internal::StopSignal;

// What the forked child does before exec, all prepared before the fork: from the fork to exec
// only async-signal-safe calls, no allocation.
struct ExecPlan {
  char* const* argv;
  char* const* envp;
  const char* folder;
  // Each `sources[i]` becomes descriptor `numbers[i]`; `moved` has room for a copy of each.
  const int* sources;
  const int* numbers;
  int* moved;
  std::size_t count;
  int highest;  // the highest of `numbers`
  pid_t parent;
  bool dies_with_parent;
};

[[noreturn]] void exec_child(const ExecPlan& plan, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  const auto fail = [&report_fd] {
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    _exit(127);
  };
  if (plan.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have ended before the signal was asked for.
    if (::getppid() != plan.parent) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setpgid(0, 0);
  // Every source first goes above every target, so that no placement overwrites a source still
  // to be placed; the report's end goes there too.
  const int report_high = fcntl(report_fd, F_DUPFD_CLOEXEC, plan.highest + 1);
  if (report_high < 0) fail();
  report_fd = report_high;
  for (std::size_t i = 0; i < plan.count; ++i) {
    plan.moved[i] = fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.highest + 1);
    if (plan.moved[i] < 0) fail();
  }
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (dup2(plan.moved[i], plan.numbers[i]) < 0) fail();  // without close-on-exec
  }
  // Nothing but the placed descriptors reaches the program.
  for (int fd = 0; fd <= plan.highest; ++fd) {
    bool placed = false;
    for (std::size_t i = 0; i < plan.count; ++i) placed = placed || plan.numbers[i] == fd;
    if (!placed) close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), CLOSE_RANGE_CLOEXEC);
  }
  close_range(static_cast<unsigned>(plan.highest) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.folder && ::chdir(plan.folder) != 0) fail();
  execve(plan.argv[0], plan.argv, plan.envp);
  fail();
  _exit(127);
}

// The thread that starts the children that end with this process: it never ends, so the
// parent-death signal of what it starts comes only with the end of the process. Kept for the
// life of the process and never destroyed, so that no exit path waits for it.
class LastingStarter {
 public:
  // Runs `job` on the thread and waits for it; false when the thread could not be started.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    Job entry{&job, false};
    queue_.push_back(&entry);
    changed_.notify_all();
    changed_.wait(lock, [&entry] { return entry.done; });
    return true;
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done;
  };

  [[noreturn]] void serve() {
    set_current_thread_name("child-starter");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

LastingStarter& lasting_starter() {
  static auto* starter = new LastingStarter;
  return *starter;
}

// Whether the handed descriptors can be placed: distinct numbers from 3 to 255, none where
// descriptor 3 already carries fd3_input.
bool valid_handover(const ChildSpec& spec) {
  std::vector<int> numbers;
  for (const auto& handed : spec.handed) {
    if (handed.descriptor < 0 || handed.number < 3 || handed.number > 255) return false;
    if (handed.number == 3 && spec.fd3_input) return false;
    if (std::find(numbers.begin(), numbers.end(), handed.number) != numbers.end()) return false;
    numbers.push_back(handed.number);
  }
  return true;
}

// A pipe already holding `bytes` with its writing end closed: the reading end, or the error.
std::expected<int, std::error_code> filled_pipe(std::string_view bytes) {
  if (bytes.size() > kChildFd3Limit) return std::unexpected(std::make_error_code(std::errc::message_size));
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(ends[1], bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      const auto error = last_error();
      close_fd(ends[0]);
      close_fd(ends[1]);
      return std::unexpected(error);
    }
  }
  close_fd(ends[1]);
  // The program reads it blocking, like any other input.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) & ~O_NONBLOCK);
  return ends[0];
}

}  // namespace

ChildExit child_exit_from_status(int status) {
  ChildExit out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::expected<ChildProcess, std::error_code> ChildProcess::start(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty() || spec.argv[0][0] != '/' || !valid_handover(spec))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = spec.environment ? *spec.environment : child_environment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // Descriptors of this call; the parent's ends move into the child record on success.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(last_error());
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  int fd3_source = -1;
  auto close_all = [&] {
    for (int* fd : {&null_fd, &in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1],
                    &report[0], &report[1], &fd3_source})
      close_fd(*fd);
  };
  if (spec.fd3_input) {
    auto source = filled_pipe(*spec.fd3_input);
    if (!source) {
      close_all();
      return std::unexpected(source.error());
    }
    fd3_source = *source;
  }
  if ((spec.stdin_mode == ChildStream::pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (spec.stdout_mode == ChildStream::pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (spec.stderr_mode == ChildStream::pipe && pipe2(err_pipe, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
    const auto error = last_error();
    close_all();
    return std::unexpected(error);
  }
  const int child_in = spec.stdin_mode == ChildStream::pipe ? in_pipe[0] : null_fd;
  const int child_out = spec.stdout_mode == ChildStream::pipe ? out_pipe[1] : null_fd;
  const int child_err = spec.stderr_mode == ChildStream::pipe ? err_pipe[1] : null_fd;
  std::vector<int> sources = {child_in, child_out, child_err};
  std::vector<int> numbers = {0, 1, 2};
  if (fd3_source >= 0) {
    sources.push_back(fd3_source);
    numbers.push_back(3);
  }
  for (const auto& handed : spec.handed) {
    sources.push_back(handed.descriptor);
    numbers.push_back(handed.number);
  }
  std::vector<int> moved(sources.size(), -1);
  const ExecPlan plan{argv.data(),
                      envp.data(),
                      spec.working_folder.empty() ? nullptr : spec.working_folder.c_str(),
                      sources.data(),
                      numbers.data(),
                      moved.data(),
                      sources.size(),
                      *std::max_element(numbers.begin(), numbers.end()),
                      ::getpid(),
                      spec.ends_with_this_process};

  pid_t pid = -1;
  int fork_errno = 0;
  const std::function<void()> fork_child = [&] {
    // No signal handler of this process may run in the child before exec resets them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = fork();
    if (pid == 0) exec_child(plan, report[1]);
    fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  if (spec.ends_with_this_process) {
    if (!lasting_starter().run(fork_child)) {
      close_all();
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  } else {
    fork_child();
  }
  if (pid < 0) {
    close_all();
    return std::unexpected(std::error_code(fork_errno, std::system_category()));
  }
  setpgid(pid, pid);  // also from here, so the group exists before anyone signals it

  close_fd(report[1]);
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);

  ChildProcess child;
  child.pid_ = pid;
  if (got > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.exit_ = child_exit_from_status(status);
    close_all();
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  in_pipe[1] = out_pipe[0] = err_pipe[0] = -1;
  close_all();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  release();
  pid_ = std::exchange(other.pid_, -1);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  pid_fd_ = std::exchange(other.pid_fd_, -1);
  exit_seen_ = std::exchange(other.exit_seen_, false);
  exit_ = std::exchange(other.exit_, std::nullopt);
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fds();
  close_fd(pid_fd_);
  exit_seen_ = false;
  if (pid_ > 0 && !exit_) {
    kill_group();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = child_exit_from_status(status);
  }
  pid_ = -1;
  exit_.reset();
}

void ChildProcess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::kill_group() {
  if (pid_ > 0 && !exit_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::kill_main() {
  if (pid_ > 0 && !exit_) ::kill(pid_, SIGKILL);
}

bool ChildProcess::write_stdin_and_close(std::string_view bytes, ChildDeadline deadline) {
  if (stdin_fd_ < 0) return false;
  std::string out, err;
  // Only standard input takes part: the output pipes stay with the caller.
  const int saved_out = std::exchange(stdout_fd_, -1);
  const int saved_err = std::exchange(stderr_fd_, -1);
  const bool ok = communicate(bytes, out, err, {}, deadline);
  stdout_fd_ = saved_out;
  stderr_fd_ = saved_err;
  close_stdin();
  return ok;
}

bool ChildProcess::communicate(std::string_view stdin_bytes, std::string& out, std::string& err, std::stop_token stop,
                               ChildDeadline deadline) {
  internal::SigpipeGuard no_sigpipe;
  StopSignal stopped(stop);
  if (stdin_fd_ >= 0) fcntl(stdin_fd_, F_SETFL, fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  if (stdin_fd_ >= 0 && stdin_bytes.empty()) close_stdin();
  std::size_t written = 0;
  bool write_failed = false;
  char buffer[16384];
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    if (stop.stop_requested() || past(deadline)) return false;
    pollfd fds[4];
    nfds_t count = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    add(stdin_fd_, POLLOUT);
    add(stdout_fd_, POLLIN);
    add(stderr_fd_, POLLIN);
    add(stopped.fd(), POLLIN);
    const int ready = ::poll(fds, count, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0 || p.fd == stopped.fd()) continue;
      if (p.fd == stdin_fd_) {
        const ssize_t n = ::write(stdin_fd_, stdin_bytes.data() + written, stdin_bytes.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) write_failed = true;
        if (write_failed || written == stdin_bytes.size()) close_stdin();
        continue;
      }
      int& fd = p.fd == stdout_fd_ ? stdout_fd_ : stderr_fd_;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == stdout_fd_ ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fd);
      }
    }
  }
  return !write_failed && written == stdin_bytes.size();
}

std::optional<ChildExit> ChildProcess::wait(std::stop_token stop, ChildDeadline deadline) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  StopSignal stopped(stop);
  // Through syscall(): the C library header of this release declares it without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = child_exit_from_status(status);
      break;
    }
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere (for example by a SIGCHLD handler set to ignore): nothing to wait for.
      exit_ = ChildExit{};
      break;
    }
    if (stop.stop_requested() || past(deadline)) break;
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
      (void)::poll(fds, 2, poll_timeout(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return exit_;
}

ChildActivity ChildProcess::pump_output(const std::function<void(ChildOutput, std::string_view)>& sink,
                                        ChildDeadline until) {
  ChildActivity activity;
  auto state = [&] {
    activity.exited = exit_seen_ || exit_.has_value();
    activity.out_open = stdout_fd_ >= 0;
    activity.err_open = stderr_fd_ >= 0;
    return activity;
  };
  if (pid_ <= 0) return state();
  if (!exit_seen_ && !exit_) {
    // Seen without reaping: the zombie keeps the process group's number from being reused.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      exit_seen_ = true;
    else if (pid_fd_ < 0)
      pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  pollfd fds[3];
  nfds_t count = 0;
  if (stdout_fd_ >= 0) fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
  const bool watch_exit = !exit_seen_ && !exit_ && pid_fd_ >= 0;
  if (watch_exit) fds[count++] = pollfd{pid_fd_, POLLIN, 0};
  if (exit_seen_ && count == 0) return state();
  // Without a process descriptor the exit is looked for again at least every 10 ms.
  int timeout = poll_timeout(until);
  if (!exit_seen_ && !exit_ && pid_fd_ < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
  const int ready = ::poll(fds, count, timeout);
  if (ready < 0) {
    if (errno != EINTR) activity.failure = last_error();
    return state();
  }
  char buffer[8192];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (watch_exit && fds[i].fd == pid_fd_) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        exit_seen_ = true;
      continue;
    }
    int& fd = fds[i].fd == stdout_fd_ ? stdout_fd_ : stderr_fd_;
    const ChildOutput which = fds[i].fd == stdout_fd_ ? ChildOutput::out : ChildOutput::err;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(which, std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(fd);
    }
  }
  return state();
}

std::expected<ChildResult, std::error_code> run_child(const ChildSpec& spec, std::string_view stdin_bytes,
                                                      std::stop_token stop, ChildDeadline deadline) {
  auto child = ZORVIK_TRY(ChildProcess::start(spec));
  ChildResult result;
  child.communicate(stdin_bytes, result.out, result.err, stop, deadline);
  auto exit = child.wait(stop, deadline);
  if (!exit) {
    child.kill_group();
    (void)child.wait();
    return std::unexpected(
        std::make_error_code(stop.stop_requested() ? std::errc::operation_canceled : std::errc::timed_out));
  }
  result.exit = *exit;
  return result;
}

std::expected<std::pair<ChildChannel, ChildChannel>, std::error_code> ChildChannel::create() {
  int toward_far[2] = {-1, -1};
  int toward_near[2] = {-1, -1};
  if (pipe2(toward_far, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (pipe2(toward_near, O_CLOEXEC) != 0) {
    const auto error = last_error();
    close_fd(toward_far[0]);
    close_fd(toward_far[1]);
    return std::unexpected(error);
  }
  for (const int fd : {toward_near[0], toward_far[1]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::pair<ChildChannel, ChildChannel>{ChildChannel(toward_near[0], toward_far[1]),
                                               ChildChannel(toward_far[0], toward_near[1])};
}

ChildChannel::ChildChannel(ChildChannel&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)), write_fd_(std::exchange(other.write_fd_, -1)) {}

ChildChannel& ChildChannel::operator=(ChildChannel&& other) noexcept {
  if (this == &other) return *this;
  close();
  read_fd_ = std::exchange(other.read_fd_, -1);
  write_fd_ = std::exchange(other.write_fd_, -1);
  return *this;
}

ChildChannel::~ChildChannel() { close(); }

void ChildChannel::close_writing() { close_fd(write_fd_); }

void ChildChannel::close() {
  close_fd(read_fd_);
  close_fd(write_fd_);
}

std::error_code ChildChannel::write_all(std::string_view bytes, std::stop_token stop, ChildDeadline deadline) {
  if (write_fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  internal::SigpipeGuard no_sigpipe;
  StopSignal stopped(stop);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (stop.stop_requested()) return std::make_error_code(std::errc::operation_canceled);
    if (past(deadline)) return std::make_error_code(std::errc::timed_out);
    pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return last_error();
    if (ready <= 0 || fds[0].revents == 0) continue;
    // POLLERR alone: the reader is gone, which the write reports as EPIPE.
    const ssize_t n = ::write(write_fd_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

std::expected<std::size_t, std::error_code> ChildChannel::read_some(std::span<char> buffer, std::stop_token stop) {
  if (read_fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  StopSignal stopped(stop);
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    if (ready <= 0 || fds[0].revents == 0) continue;
    const ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(last_error());
  }
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The name in parentheses may hold anything, a parenthesis or a blank included: the fields
  // after it start after the last one.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  // Fields 3 to 22: the state, the parent, the group, then up to the start time.
  std::vector<std::string> fields;
  for (std::string field; fields.size() < 20 && rest >> field;) fields.push_back(field);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto number = [](const std::string& text, auto& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  };
  ProcessFacts facts;
  if (!number(fields[1], facts.parent) || !number(fields[2], facts.group) || !number(fields[19], facts.start_ticks))
    return std::nullopt;
  return facts;
}

bool kill_process_group(pid_t group) { return group > 1 && ::kill(-group, SIGKILL) == 0; }

}  // namespace zorvik::platform
