// A command run on a leash, in a box: every process it grows can be ended with one call, ends by
// itself when this process dies, and none can reach what the caller hides (see command_box.h).
// Used by the shell runner, for every command the model makes the system run.
//
// How: a small supervisor process is forked per run. It marks itself the child subreaper and
// dies with this process (parent-death signal, and the end of the control pipe whose writing end
// only this process holds). Where the command gets a session bus, the supervisor first starts the
// bus filter and waits until it listens. It then forks the command, which puts itself in a
// process group of its own and waits on a pipe until the supervisor has placed it; only then
// does it exec the box program, which starts the command in a new PID namespace. Nothing in the
// box can see or signal the supervisor; should the supervisor die all the same, the box program
// dies with it, and with the first process of the namespace the kernel ends every process in it.
// Ending the tree kills the command's group and every child of the supervisor, layer by layer as
// orphans come to it, until the supervisor has no child left. This process itself never becomes
// a subreaper, so programs that the user starts through other means outlive it as they should.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "platform/command_box.h"

namespace zorvik::platform {

struct ContainedSpec {
  // argv[0] is the program's absolute path and also the name it sees.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  // The folder the command starts in; a folder that cannot be entered fails the start with the
  // error of the change of folder.
  std::string working_folder;
  // Bytes for standard input, written while the command runs and then closed; none: /dev/null.
  std::optional<std::string> stdin_bytes;
  // What the box keeps from the command.
  BoxSpec box;
};

// Whether a command with this environment can be given its box; the message says why not.
std::expected<void, std::string> contained_start_possible(const std::vector<std::string>& environment);

// How long the end of a tree may take before it counts as failed.
inline constexpr std::chrono::milliseconds kTreeEndLimit{3000};

// How a contained run ended: the command's own exit when it was reaped (code, or the signal
// that ended it), and whether every process of its tree had ended within kTreeEndLimit.
struct TreeEnd {
  std::optional<ChildExit> exit;
  bool tree_empty = false;
};

struct ContainedActivity {
  bool ended = false;  // the command exited and what it left behind was ended (see ended())
  bool out_open = false;
  bool err_open = false;
  std::error_code failure;  // waiting itself failed, or the supervisor vanished
  // The supervisor vanished without a report; the box and everything in it ended with it.
  bool supervisor_vanished = false;
};

class ContainedProcess {
 public:
  // Starts the supervisor and the command in its box; answers once the box program has been
  // exec'd, or with the error of its start (the change of folder, the exec, a fork; for a box
  // that cannot be made, operation_not_supported, or connection_refused when the bus filter did
  // not start).
  static std::expected<ContainedProcess, std::error_code> start(const ContainedSpec& spec);

  ContainedProcess(ContainedProcess&& other) noexcept;
  ContainedProcess& operator=(ContainedProcess&& other) noexcept;
  ContainedProcess(const ContainedProcess&) = delete;
  ContainedProcess& operator=(const ContainedProcess&) = delete;
  // Ends whatever still runs of the tree and reaps the supervisor.
  ~ContainedProcess();

  // The process id of the command's box program, as this process sees it.
  pid_t pid() const { return pid_; }

  // One step of the caller's wait: feeds standard input, hands output chunks (up to 16384 bytes)
  // to `sink`, and returns when output arrived, a stream ended, the run ended or `until` passed.
  // The run ends when the command has exited and everything it left running was ended; the
  // answer comes as soon as that happens, not at the next step.
  ContainedActivity pump(const std::function<void(ChildOutput, std::string_view)>& sink,
                         std::chrono::steady_clock::time_point until);

  // Ends every process of the tree, the command included, and answers how the run ended; a
  // supervisor that gives no answer within kTreeEndLimit and a second fails with timed_out.
  std::expected<TreeEnd, std::error_code> terminate();

  // How the run ended, once pump() or terminate() has seen it.
  const std::optional<TreeEnd>& ended() const { return end_; }

 private:
  ContainedProcess() = default;
  void release();
  // Reads one report of the supervisor; false when it vanished.
  bool read_report();

  pid_t supervisor_ = -1;
  pid_t pid_ = -1;
  int control_fd_ = -1;
  int status_fd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdin_bytes_;
  std::size_t stdin_written_ = 0;
  std::optional<TreeEnd> end_;
  std::filesystem::path bus_folder_;
};

}  // namespace zorvik::platform
