// Child processes: started by absolute path with an argument vector (never a shell), in a
// process group of their own, always reaped. Every module that runs an outside program uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvik::platform {

using ChildDeadline = std::optional<std::chrono::steady_clock::time_point>;

enum class ChildStream { discard, pipe };

// A descriptor of this process that the program gets under another number.
struct HandedDescriptor {
  int descriptor = -1;  // this process's own; it stays open here, the caller closes it
  int number = -1;      // 3 or more
};

struct ChildSpec {
  // argv[0] is the program's absolute path and also the name it sees. Secrets belong on
  // standard input, never here nor in the environment.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries when set; otherwise this process's
  // own (child_environment(): without what this process set for itself alone).
  std::optional<std::vector<std::string>> environment;
  // The folder the child starts in; empty: this process's own. A folder that cannot be entered
  // fails the start like a missing program, with the error of the change of folder.
  std::string working_folder;
  ChildStream stdin_mode = ChildStream::discard;  // discard: /dev/null
  ChildStream stdout_mode = ChildStream::discard;
  ChildStream stderr_mode = ChildStream::discard;
  // Bytes the program reads from descriptor 3 (for example as /dev/fd/3): the way to hand it a
  // secret without putting the secret on its command line. They are written into a pipe before
  // the program starts, so they must fit in one pipe (at most kChildFd3Limit bytes).
  std::optional<std::string_view> fd3_input;
  // Descriptors the program finds open at the numbers given (distinct, 3 or more, and not 3
  // beside fd3_input); any other start fails with invalid_argument. Nothing else of this process
  // reaches the program, so a descriptor made close-on-exec here goes to this child alone.
  std::vector<HandedDescriptor> handed;
  // The child gets SIGKILL as soon as this process ends, however it ends (kill -9 included):
  // its parent-death signal. The kernel sends that signal when the thread that started the
  // child ends, so such a start runs on a thread that lasts as long as the process; what the
  // child starts itself is not covered.
  bool ends_with_this_process = false;
};

inline constexpr std::size_t kChildFd3Limit = 65536;

struct ChildExit {
  int code = -1;   // -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool operator==(const ChildExit&) const = default;
};

// The exit a wait status describes.
ChildExit child_exit_from_status(int wait_status);

enum class ChildOutput { out, err };

// What one pump_output() call saw: whether the child has exited (seen, not yet reaped) and which
// piped output streams are still open; `failure` when waiting itself failed.
struct ChildActivity {
  bool exited = false;
  bool out_open = false;
  bool err_open = false;
  std::error_code failure;
};

// A started child and the group it leads. Dropping a child that has not been reaped kills
// its whole group and reaps it, so no zombie and no stray grandchild is left.
class ChildProcess {
 public:
  // Fails with the reason the program could not be started (exec errors included).
  static std::expected<ChildProcess, std::error_code> start(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return exit_.has_value(); }

  // Writes every byte to standard input and closes it; false when the child stopped reading,
  // the deadline passed or there is no pipe. A vanished reader never raises SIGPIPE here.
  bool write_stdin_and_close(std::string_view bytes, ChildDeadline deadline = std::nullopt);
  void close_stdin();

  // Reads standard output and standard error (where piped) to their end, feeding standard
  // input first if `stdin_bytes` is given; false when stopped or past the deadline.
  bool communicate(std::string_view stdin_bytes, std::string& out, std::string& err, std::stop_token stop = {},
                   ChildDeadline deadline = std::nullopt);

  // Waits for the child's exit and reaps it; none when stopped or past the deadline first.
  std::optional<ChildExit> wait(std::stop_token stop = {}, ChildDeadline deadline = std::nullopt);

  // Waits until output arrives on a piped output stream, a stream ends, the child exits or
  // `until` passes, and hands every chunk read to `sink`: one step of a caller's own loop that
  // races the child against its deadline and other events. An exit is seen without reaping, so
  // until wait() reaps, kill_group() still reaches what the child left running in its group.
  ChildActivity pump_output(const std::function<void(ChildOutput, std::string_view)>& sink, ChildDeadline until);

  // SIGKILL to the whole group (the child and whatever it started), unless already reaped.
  void kill_group();
  // SIGKILL to the child alone, unless already reaped; what it started runs on.
  void kill_main();

 private:
  ChildProcess() = default;
  void close_fds();
  // Kills and reaps an unreaped child, closes the pipes and leaves an empty record.
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pid_fd_ = -1;  // opened by the first pump_output()
  bool exit_seen_ = false;
  std::optional<ChildExit> exit_;
};

// Two pipes between this process and a child, one each way: `near` is this process's side,
// `far` the side handed to the child (its reading end receives what `near` writes, and what it
// writes `near` reads). Every end is close-on-exec, so only a child that is handed the far ends
// (ChildSpec::handed) gets them; `near` is non-blocking, `far` blocking as programs expect.
class ChildChannel {
 public:
  static std::expected<std::pair<ChildChannel, ChildChannel>, std::error_code> create();

  ChildChannel(ChildChannel&& other) noexcept;
  ChildChannel& operator=(ChildChannel&& other) noexcept;
  ChildChannel(const ChildChannel&) = delete;
  ChildChannel& operator=(const ChildChannel&) = delete;
  ~ChildChannel();

  // The ends, -1 once closed, for ChildSpec::handed.
  int reading_descriptor() const { return read_fd_; }
  int writing_descriptor() const { return write_fd_; }

  // Writes every byte; operation_canceled when stopped, timed_out past the deadline (either may
  // leave a part written), broken_pipe once the other side is gone (no SIGPIPE).
  std::error_code write_all(std::string_view bytes, std::stop_token stop = {}, ChildDeadline deadline = std::nullopt);
  // Waits for bytes and reads what there is, up to the buffer's size; 0 once every writer of the
  // other side has gone. operation_canceled when stopped first.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer, std::stop_token stop = {});
  // Closes the writing end alone: the other side reads to its end.
  void close_writing();
  void close();

 private:
  ChildChannel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// What the kernel tells of a running process (/proc/PID/stat): its parent, its process group and
// when it started, in clock ticks since boot. The id and the start time together name one
// process for good: an id used again belongs to a process started later.
struct ProcessFacts {
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t start_ticks = 0;
};
// None when no such process runs (a zombie included) or its line cannot be read.
std::optional<ProcessFacts> process_facts(pid_t pid);

// SIGKILL to every process of the group `group`, one this process did not start (a leftover of an
// earlier run); false when the group is not there or may not be signalled.
bool kill_process_group(pid_t group);

struct ChildResult {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Starts the child, feeds it `stdin_bytes`, collects its piped output and reaps it. When
// stopped or past the deadline, the group is killed and the answer is
// std::errc::timed_out (deadline) or std::errc::operation_canceled (stop).
std::expected<ChildResult, std::error_code> run_child(const ChildSpec& spec, std::string_view stdin_bytes,
                                                      std::stop_token stop = {}, ChildDeadline deadline = std::nullopt);

}  // namespace zorvik::platform
