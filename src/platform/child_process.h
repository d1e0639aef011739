// Child processes: started by absolute path with an argument vector (never a shell), in a
// process group of their own, always reaped. Every module that runs an outside program uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::platform {

using ChildDeadline = std::optional<std::chrono::steady_clock::time_point>;

enum class ChildStream { discard, pipe };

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
