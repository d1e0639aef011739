// Running one command on the user's computer, as the user, with a deadline: a program with
// arguments is started directly, a command text alone is a shell line for /bin/sh unless it is
// one plain word or names a file. The whole process tree the command grows is contained: it ends
// at the deadline, on the emergency stop, when the command exits and when this process dies.
// Used by the shell.run tool; the authored-tools runner builds its own requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::shell {

// Every shell line runs through the POSIX shell: the user's login shell may be another language.
inline constexpr std::string_view kCommandInterpreter = "/bin/sh";
std::filesystem::path command_interpreter_path();

inline constexpr std::uint64_t kDefaultTimeoutMs = 600000;
inline constexpr std::uint64_t kMaxTimeoutMs = 7200000;
inline constexpr std::uint64_t kMinTimeoutMs = 1000;

struct ShellRunRequest {
  std::optional<std::uint64_t> timeout_ms;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;
  // Carried and never read: every run gets the same environment snapshot.
  bool login_shell = false;
  // The tree also ends when an approval prompt opens while it runs (authored tools: nothing the
  // assistant wrote for itself acts while the owner is asked to decide).
  bool end_on_approval_prompt = false;
  // What the command is shown, read-only, of the assistant's own data folder, which its box
  // otherwise hides (the copy of an authored tool it runs).
  std::vector<std::filesystem::path> shown_private_paths;
};

// The deadline a request gets: 600000 ms without one, else capped at two hours, at least 1000.
std::uint64_t effective_timeout_ms(const std::optional<std::uint64_t>& timeout_ms);

struct ShellRunOutcome {
  std::string command;            // the program started: /bin/sh for a shell line, the chosen file otherwise
  std::vector<std::string> args;  // as started: "-c" and the command for a shell line
  std::string cwd;
  // The exit status when the command ended by itself; 128 + the signal number when a signal it
  // did not get from the runner ended it; none when the runner ended it.
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;  // with the runner's kill note when the runner ended it
  bool timed_out = false;
  bool halted = false;
  // Ended because an approval prompt opened (only for a request that asks for it).
  bool approval_pending = false;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;  // the kill note not counted
  // Bytes the stream's file left out between its head and its tail: 0 unless the stream
  // outgrew the file limit.
  std::uint64_t stdout_omitted_bytes = 0;
  std::uint64_t stderr_omitted_bytes = 0;
  std::optional<std::string> shell_line;
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;
  // Says that keeping this run's output removed earlier runs' output files; empty otherwise.
  std::string older_output_removed;
};

Result<ShellRunOutcome> run_shell_command(const ShellRunRequest& request);

// "exitCode": null when absent, else the integer.
void json_put_exit_code(Json& object, const std::optional<std::int32_t>& exit_code);

// The shell.run result: one member per field, exitCode always present, the three optional ones
// only when set.
Json shell_run_outcome_json(const ShellRunOutcome& outcome);

}  // namespace zorvik::shell
