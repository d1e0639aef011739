/*
 * Carries one command from request to outcome in a fixed order: refusals that need no process, the
 * choice of program, the start in a box, the wait, the reading of what is left, the result. The
 * wait is one loop around the process's pump, whose sink feeds two stream keepers that share one
 * run folder. The loop ends when the command does, or on an emergency stop, the deadline or an
 * approval prompt, and those three terminate the tree. Either way the tree must be empty before an
 * outcome is built, and the streams are finished only after the last read. The JSON form is made
 * from the outcome alone.
 */
#include "core/shell/runner.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "core/shell/output.h"
#include "platform/contained_process.h"
#include "platform/executable_lookup.h"
#include "platform/system.h"

namespace zorvik::shell {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long an engaged emergency stop may go unnoticed while a command runs quietly; a command's
// exit and its output end the wait at once.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
// How long each output stream is read on after the run has ended.
constexpr auto kCollectLimit = std::chrono::seconds(2);

// One of these is enough without white space: `make|tee` goes to the shell for its '|', while
// `make` is started directly.
constexpr std::string_view kShellLineCharacters = "|&;><$`*?(){}~\n";

// The loop has no step of its own, since next_scalar moves `pos` past the scalar it reads.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (unicode::is_white_space(unicode::next_scalar(text, pos))) return true;
  }
  return false;
}

// A command text alone is a shell line when it holds white space or any of the shell's
// operator, expansion and glob characters.
bool is_shell_line(std::string_view command) {
  return has_white_space(command) || command.find_first_of(kShellLineCharacters) != std::string_view::npos;
}

// Finds the file for a command that is not a shell line; the first match wins. A command with a
// separator is a path and never reaches the PATH search: `bin/x` missing under /work fails with
// "bin/x does not exist under /work". A bare name not settled by the first test is looked up on
// the PATH before `folder / command`, so a PATH program comes before a file of the same name in
// the working folder.
Result<fs::path> choose_direct_program(const std::string& command, const fs::path& folder) {
  if (auto file = platform::existing_command_file(command, folder)) return *file;
  if (command.starts_with('/')) return fail(tool_error_with_message("command_not_found", command + " does not exist"));
  if (command.find_first_of("/\\") != std::string::npos)
    return fail(tool_error_with_message("command_not_found", command + " does not exist under " + folder.string()));
  if (auto found = platform::resolve_executable_on_path(command)) return *found;
  const fs::path beside = folder / command;
  if (platform::path_is_file(beside)) return beside;
  // The entries as the PATH lists them, empty ones included.
  const auto path = platform::path_entries();
  // The separator goes before each entry but the first, so the entries "/usr/bin", "" and "/bin"
  // read "/usr/bin::/bin" and the empty one stays visible.
  std::string entries;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) entries += ':';
    entries += unicode::to_valid_utf8(path[i].native());
  }
  return fail(tool_error_with_message(
      "command_not_found", command + " is not on the user's PATH (" + entries +
                               "). Install it, or pass its absolute path; toolchains.list shows what is available."));
}

// Words a failed start for the caller. "No such file" can mean the program or the working folder,
// both of which were found earlier, so the folder is looked at again to tell which one went away.
// The error_code overload keeps that look from throwing; a folder that cannot be examined counts
// as gone.
Error start_error(const std::string& program, const fs::path& folder, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) {
    std::error_code ec;
    if (fs::is_directory(folder, ec))
      return tool_error_with_message("command_not_found", program + " disappeared before it could be started");
    return tool_error_with_message("cwd_missing",
                                   "the working directory " + folder.string() +
                                       " disappeared before the command could start; pass an existing cwd");
  }
  if (error == std::errc::permission_denied)
    return tool_error_with_message("permission_denied", program + " exists but is not executable by this user");
  if (error == std::errc::connection_refused)
    return tool_error_with_message(
        "spawn_failed", "could not start " + program + ": the filter of its session bus did not start in time");
  if (error == std::errc::operation_not_supported)
    return tool_error_with_message("sandbox_unavailable", "could not start " + program + " in its box");
  return tool_error_with_message("spawn_failed", "could not start " + program + ": " + error.message());
}

// Signal 9 gives 137 and a plain exit with 3 gives 3. The signal is tested first because `code` is
// used only for an exit without one.
std::optional<std::int32_t> exit_code_of(const std::optional<platform::ChildExit>& exit) {
  if (!exit) return std::nullopt;
  if (exit->signal != 0) return 128 + exit->signal;
  return exit->code;
}

// What the assistant keeps for itself, out of every command's reach: its data folder, the
// keyring's files and its own runtime files.
platform::BoxSpec private_folders() {
  platform::BoxSpec box;
  if (auto data = foundation::data_dir()) box.hidden_folders.push_back(*data);
  const auto data_home = platform::os_variable(platform::OsVariable::data_home);
  // A variable that is unset or holds a relative path adds nothing to the box.
  if (data_home && fs::path(*data_home).is_absolute()) {
    box.hidden_folders.push_back(fs::path(*data_home) / "keyrings");
  }
  // Hidden as well as the folder above, because the data home variable may point elsewhere while
  // keyrings still lie in the default place. When both name the same folder it is listed twice.
  if (auto home = foundation::home_dir()) box.hidden_folders.push_back(*home / ".local/share/keyrings");
  if (const auto runtime = platform::os_variable(platform::OsVariable::runtime_dir);
      runtime && fs::path(*runtime).is_absolute())
    box.hidden_folders.push_back(fs::path(*runtime) / "zorvik-studio");
  return box;
}

// Used after a forced end and after a normal exit alike: while descendants remain, the run answers
// this error and no outcome, even if the command itself exited with 0.
Error descendants_left() {
  return tool_error_new("termination_failed", "host process tree still had active descendants after termination");
}

}  // namespace

fs::path command_interpreter_path() { return fs::path(std::string(kCommandInterpreter)); }

// Zero does not mean "no limit": 0 and 500 both become 1000, and 9000000 becomes 7200000.
std::uint64_t effective_timeout_ms(const std::optional<std::uint64_t>& timeout_ms) {
  if (!timeout_ms) return kDefaultTimeoutMs;
  return std::clamp(*timeout_ms, kMinTimeoutMs, kMaxTimeoutMs);
}

// A command that exits non-zero, runs out of time or is stopped still gives an outcome, told apart
// by `exit_code` and the flags. Errors are for a run that could not be started, watched, fully
// ended or have its output kept.
Result<ShellRunOutcome> run_shell_command(const ShellRunRequest& request) {
  if (foundation::is_input_halted())
    return fail(tool_error_new("input_halted",
                               "the emergency stop is engaged, so no command may be started. Release it from the "
                               "Quillmere window to continue."));

  fs::path folder;
  // A `cwd` of nothing but white space counts as none and falls back to the home folder.
  if (!request.cwd || unicode::trim_white_space(*request.cwd).empty()) {
    auto home = foundation::home_dir();
    if (!home)
      return fail(tool_error_new(
          "no_home", "neither HOME nor USERPROFILE names a directory, so there is nowhere to run from. Pass cwd."));
    folder = *home;
  } else {
    folder = ZORVIK_TRY(foundation::resolve_user_path(*request.cwd));
  }
  std::error_code folder_error;
  if (!fs::is_directory(folder, folder_error))
    return fail(tool_error_with_message("not_a_directory", folder.string() + " is not a directory to run in"));

  const std::string command(unicode::trim_white_space(request.command));
  if (command.empty()) return fail(tool_error_invalid_args("command is empty"));
  // Program arguments are passed to the system as NUL-terminated strings, so an embedded NUL would
  // silently cut the command or argument short.
  if (command.find('\0') != std::string::npos) return fail(tool_error_invalid_args("command contains a NUL byte"));
  for (const auto& arg : request.args) {
    if (arg.find('\0') != std::string::npos) return fail(tool_error_invalid_args("an argument contains a NUL byte"));
  }

  ShellRunOutcome outcome;
  fs::path program;
  // Given arguments rule out the shell, whatever the command holds. The file test comes before the
  // character test so that an existing file named "my tool" is started itself. With no such file,
  // `ls -l` becomes /bin/sh with "-c" and "ls -l" as its two arguments.
  const bool shell_line =
      request.args.empty() && !platform::existing_command_file(command, folder) && is_shell_line(command);
  if (shell_line) {
    program = command_interpreter_path();
    outcome.args = {"-c", command};
    outcome.shell_line = command;
  } else {
    program = ZORVIK_TRY(choose_direct_program(command, folder));
    outcome.args = request.args;
  }
  // The outcome carries valid UTF-8 because it ends up in JSON; the process below is started from
  // the unconverted paths.
  outcome.command = unicode::to_valid_utf8(program.native());
  outcome.cwd = unicode::to_valid_utf8(folder.native());

  if (auto possible = platform::contained_start_possible(platform::command_environment()); !possible)
    return fail(tool_error_with_message("sandbox_unavailable", possible.error()));

  // Taken before the start, so the time the box needs counts against the timeout and in
  // `duration_ms`.
  const auto started = Clock::now();
  platform::ContainedSpec spec;
  spec.argv.reserve(outcome.args.size() + 1);
  // The program's path goes first as argv[0], which `outcome.args` does not include.
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), outcome.args.begin(), outcome.args.end());
  spec.environment = platform::command_environment();
  spec.working_folder = folder.string();
  spec.stdin_bytes = request.stdin_text;
  spec.box = private_folders();
  spec.box.shown_read_only = request.shown_private_paths;
  auto process = platform::ContainedProcess::start(spec);
  if (!process) return fail(start_error(program.string(), folder, process.error()));

  // Declared before the keepers, which hold a pointer to it: locals are destroyed in reverse
  // order, so the folder outlives both, on the early returns too.
  RunFolder run_folder;
  StreamKeeper out("stdout", run_folder);
  StreamKeeper err("stderr", run_folder);
  const auto sink = [&](platform::ChildOutput stream, std::string_view chunk) {
    (stream == platform::ChildOutput::out ? out : err).append(chunk);
  };
  const std::uint64_t timeout_ms = effective_timeout_ms(request.timeout_ms);
  const auto deadline = started + std::chrono::milliseconds(timeout_ms);

  platform::ContainedActivity activity{.ended = false, .out_open = true, .err_open = true, .failure = {}};
  for (;;) {
    // Waits for the nearer of the two moments: with 40 ms left to the deadline it waits 40 ms at
    // most, not 100.
    activity = process->pump(sink, std::min(Clock::now() + kStopCheckInterval, deadline));
    if (activity.supervisor_vanished)
      return fail(tool_error_with_message(
          "io_error", "running " + program.string() +
                          ": the supervisor of the command's box vanished; the box was ended with everything in it"));
    if (activity.failure)
      return fail(
          tool_error_with_message("io_error", "running " + program.string() + ": " + activity.failure.message()));
    // Tested before the stop and the deadline, so a command that has already ended keeps its exit
    // code even if its time ran out in the same round.
    if (activity.ended) break;
    // The chain sets at most one flag, and the emergency stop goes before the deadline, the
    // deadline before an approval prompt.
    if (foundation::is_input_halted()) {
      outcome.halted = true;
    } else if (Clock::now() >= deadline) {
      outcome.timed_out = true;
    } else if (request.end_on_approval_prompt && foundation::approval_prompt_open()) {
      outcome.approval_pending = true;
    }
    if (outcome.halted || outcome.timed_out || outcome.approval_pending) break;
  }
  if (outcome.halted || outcome.timed_out || outcome.approval_pending) {
    auto end = process->terminate();
    if (!end) {
      if (end.error() == std::errc::timed_out)
        return fail(tool_error_new("termination_failed", "host process did not exit after process-tree termination"));
      return fail(
          tool_error_with_message("termination_failed", "reap terminated host process: " + end.error().message()));
    }
    if (!end->tree_empty) return fail(descendants_left());
  } else {
    // Reached only when the pump reported the end, which is why the result of `ended()` is read
    // without a test.
    const auto& end = *process->ended();
    if (!end.tree_empty) return fail(descendants_left());
    outcome.exit_code = exit_code_of(end.exit);
  }

  // Standard output first, then standard error, each read on for its own time at most; the tree
  // has ended, so both normally end at once.
  const auto collect = [&](bool platform::ContainedActivity::*open) {
    // Each call sets its own limit, so the two together can add up to about four seconds past the
    // end of the run, and `duration_ms` includes them. The pump hands over chunks of both streams
    // whichever one is being waited for.
    const auto until = Clock::now() + kCollectLimit;
    while (activity.*open && !activity.failure && Clock::now() < until) activity = process->pump(sink, until);
  };
  collect(&platform::ContainedActivity::out_open);
  collect(&platform::ContainedActivity::err_open);

  // Finishing comes after the last pump, since the sink appends to these keepers. If both fail,
  // the error of standard output is the one returned.
  auto kept_out = ZORVIK_TRY(out.finish());
  auto kept_err = ZORVIK_TRY(err.finish());

  outcome.stdout_text = std::move(kept_out.text);
  outcome.stderr_text = std::move(kept_err.text);
  outcome.stdout_path = std::move(kept_out.path);
  outcome.stderr_path = std::move(kept_err.path);
  outcome.truncated = kept_out.truncated || kept_err.truncated;
  // Counted by the keepers as the bytes arrived; the text's size can differ, as it may be
  // shortened and have ill-formed UTF-8 replaced.
  outcome.stdout_bytes = out.total_bytes();
  outcome.stderr_bytes = err.total_bytes();
  outcome.stdout_omitted_bytes = kept_out.omitted_bytes;
  outcome.stderr_omitted_bytes = kept_err.omitted_bytes;
  outcome.older_output_removed = run_folder.removed_runs_text();
  if (outcome.halted || outcome.timed_out || outcome.approval_pending) {
    const std::string note =
        outcome.halted ? std::string("killed by the emergency stop")
        : outcome.approval_pending
            ? std::string("killed because an approval prompt opened")
            : fmt::format("killed after the {}ms timeout. Re-run with a larger timeoutMs if it needed longer.",
                          timeout_ms);
    // Puts the note on a line of its own: "abc" gets a line break first, while empty text or text
    // ending in one does not.
    if (!outcome.stderr_text.empty() && outcome.stderr_text.back() != '\n') outcome.stderr_text += '\n';
    outcome.stderr_text += "[quillmere] " + note;
  }
  outcome.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return outcome;
}

void json_put_exit_code(Json& object, const std::optional<std::int32_t>& exit_code) {
  object["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
}

Json shell_run_outcome_json(const ShellRunOutcome& outcome) {
  Json out = {
      {"command", outcome.command},
      {"args", outcome.args},
      {"cwd", outcome.cwd},
      {"stdout", outcome.stdout_text},
      {"stderr", outcome.stderr_text},
      {"timedOut", outcome.timed_out},
      {"halted", outcome.halted},
      {"approvalPending", outcome.approval_pending},
      {"truncated", outcome.truncated},
      {"durationMs", outcome.duration_ms},
      {"stdoutBytes", outcome.stdout_bytes},
      {"stderrBytes", outcome.stderr_bytes},
      {"stdoutOmittedBytes", outcome.stdout_omitted_bytes},
      {"stderrOmittedBytes", outcome.stderr_omitted_bytes},
  };
  json_put_exit_code(out, outcome.exit_code);
  // These keys are left out when there is nothing to tell, so a reader has to test for them;
  // `exitCode` is there as null instead.
  if (outcome.shell_line) out["shellLine"] = *outcome.shell_line;
  if (outcome.stdout_path) out["stdoutPath"] = unicode::to_valid_utf8(outcome.stdout_path->native());
  if (outcome.stderr_path) out["stderrPath"] = unicode::to_valid_utf8(outcome.stderr_path->native());
  if (!outcome.older_output_removed.empty()) out["olderOutputRemoved"] = outcome.older_output_removed;
  return out;
}

}  // namespace zorvik::shell
