/*
 * Runs Git as a child process under fixed options and a purpose-built environment, and hands back
 * bounded, redacted output. Hardened calls audit the repository's configuration, put the fixed
 * options first and then reach detail::run_program. The audit itself uses run_git, which adds
 * neither audit nor options; otherwise the two would call each other without end. run_program
 * holds an outbound lease, polls the child against the stop and the deadline, drains both streams
 * and takes the exit code. Once the child runs, a stop or timeout is recorded in the output and
 * not returned as an error.
 */
#include "core/git/runner.h"

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/outbound_lease.h"
#include "core/git/internal/run_program.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace zorvik::git {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::OutboundStop;

// How often a running process is checked against the emergency stop.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

// Each entry becomes a -c pair, and Git ranks such values above its configuration files, so a
// setting in the repository does not undo them.
constexpr auto kHardenedOptions = std::to_array<std::string_view>({
    // A path no file can exist under: no hook of the repository or of anyone else runs.
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "core.pager=cat",
    "color.ui=false",
    "commit.gpgSign=false",
    "push.gpgSign=false",
    "push.followTags=false",
    "push.recurseSubmodules=no",
    // Clears every configured helper.
    "credential.helper=",
    // A repository's ask-pass program would otherwise run when a remote asks for credentials.
    "core.askPass=",
    "core.sshCommand=false",
    "protocol.file.allow=never",
    "protocol.ext.allow=never",
    // The audit reads the top repository's configuration only: Git must not run inside a
    // submodule's worktree, where that submodule's own configuration would apply.
    "diff.ignoreSubmodules=dirty",
});

// With prompts off, a Git that lacks credentials fails instead of waiting for input. LC_ALL=C
// keeps its messages untranslated, and GIT_OPTIONAL_LOCKS=0 keeps a status from writing a
// refreshed index.
constexpr auto kFixedEnvironment = std::to_array<std::string_view>({
    "GIT_TERMINAL_PROMPT=0",
    "GCM_INTERACTIVE=Never",
    "GH_PROMPT_DISABLED=1",
    "GIT_PAGER=cat",
    "GIT_LITERAL_PATHSPECS=1",
    "GIT_OPTIONAL_LOCKS=0",
    "GIT_ATTR_NOSYSTEM=1",
    "GIT_CONFIG_NOSYSTEM=1",
    "GIT_CONFIG_GLOBAL=/dev/null",
    "LC_ALL=C",
});

Error lease_refusal(OutboundStop stop) {
  switch (stop) {
    case OutboundStop::halted:
      return tool_error_new("input_halted", "Git command blocked by global halt");
    case OutboundStop::approval_pending:
      return tool_error_new("approval_pending", "Git command blocked while human approval is pending");
    case OutboundStop::lease_expired:
      break;
  }
  return tool_error_new("input_cancelled", "Git command blocked because its global execution lease expired");
}

std::optional<std::int32_t> exit_code_of(const std::optional<platform::ChildExit>& exit) {
  if (!exit) return std::nullopt;
  // Follows the shell's convention: a child ended by signal 9 gives 137, so a killed run still has
  // a nonzero code.
  if (exit->signal != 0) return 128 + exit->signal;
  return exit->code;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Kills the group and waits for the child within the kill's time; its exit code, or none.
std::optional<std::int32_t> kill_git_process_tree(platform::ChildProcess& child) {
  child.kill_group();
  return exit_code_of(child.wait({}, Clock::now() + kKillWait));
}

// Reads on until the stream ends or its collection time has passed; false when it did not end.
bool collect(platform::ChildProcess& child, platform::ChildOutput which,
             const std::function<void(platform::ChildOutput, std::string_view)>& sink,
             platform::ChildActivity& latest) {
  // Looks at `latest` anew each time, because every pump replaces the flags of both streams.
  const auto open = [&] { return which == platform::ChildOutput::out ? latest.out_open : latest.err_open; };
  const auto until = Clock::now() + kKillWait;
  while (open() && Clock::now() < until) {
    latest = child.pump_output(sink, until);
    if (latest.failure) break;
  }
  return !open();
}

}  // namespace

std::span<const std::string_view> hardened_git_options() { return kHardenedOptions; }

std::vector<std::string> hardened_git_args() {
  std::vector<std::string> args;
  args.reserve(2 * kHardenedOptions.size());
  for (const auto option : kHardenedOptions) {
    args.emplace_back("-c");
    args.emplace_back(option);
  }
  return args;
}

// Starts from an empty list and takes only the temporary folder from this process, so GIT_
// variables set for this process do not enter it.
std::vector<std::string> git_environment() {
  std::vector<std::string> environment;
  if (auto tmpdir = platform::os_variable(platform::OsVariable::temporary_folder); tmpdir && !tmpdir->empty())
    environment.push_back("TMPDIR=" + *tmpdir);
  environment.emplace_back("PATH=/usr/bin:/bin");
  for (const auto entry : kFixedEnvironment) environment.emplace_back(entry);
  return environment;
}

namespace detail {

Result<HardenedRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                GitTimeout timeout, const std::filesystem::path& folder,
                                std::size_t keep_stdout_bytes) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  // Taken before the child starts, so there is no running child without an epoch for the loop
  // below to check.
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(lease_refusal(lease.error()));
  const auto started = Clock::now();

  platform::ChildSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = git_environment();
  spec.working_folder = folder.string();
  spec.stdout_mode = platform::ChildStream::pipe;
  spec.stderr_mode = platform::ChildStream::pipe;
  auto child = platform::ChildProcess::start(spec);
  if (!child) {
    std::error_code exists_error;
    // The same error can also arise from a missing working folder, so the program file is looked
    // for before it is reported as not found.
    const bool vanished =
        child.error() == std::errc::no_such_file_or_directory && !std::filesystem::exists(program, exists_error);
    return fail(tool_error_with_message(
        vanished ? program.string() + "_not_found" : "spawn_failed",
        fmt::format("could not start the required {} executable: {}", program.string(), child.error().message())));
  }

  OutputCapture out, err;
  std::optional<std::string> whole;
  if (keep_stdout_bytes > 0) whole.emplace();
  const auto sink = [&](platform::ChildOutput stream, std::string_view chunk) {
    if (stream == platform::ChildOutput::err) {
      err.append(chunk);
      return;
    }
    out.append(chunk);
    if (!whole) return;
    // Drops the copy for good and does not keep part of it. With a cap of 10 and 8 bytes held, 2
    // more fit, while a chunk of 4 makes 12 and clears it; later chunks return at the test above.
    if (whole->size() + chunk.size() > keep_stdout_bytes) {
      whole.reset();
    } else {
      whole->append(chunk);
    }
  };

  HardenedRun run;
  GitCommandOutput& result = run.output;
  // Limits the wait for the exit only; a kill and the collection of each stream can add up to
  // kKillWait apiece.
  const auto deadline = Clock::now() + timeout;
  bool killed = false;
  platform::ChildActivity activity{.exited = false, .out_open = true, .err_open = true};
  for (;;) {
    // Waits until the next stop check or the deadline, whichever is nearer: with 30 ms left it
    // waits at most 30 ms, not 100.
    activity = child->pump_output(sink, std::min(Clock::now() + kStopCheckInterval, deadline));
    if (activity.failure) {
      kill_git_process_tree(*child);
      return fail(tool_error_with_message(
          "io_error", fmt::format("failed while waiting for {}: {}", program.string(), activity.failure.message())));
    }
    // Tested before the stop and the deadline, so a child that finished at the last moment keeps
    // its own result.
    if (activity.exited) break;
    // A stop outranks the deadline if both apply. An expired lease is recorded as halted, since
    // only approval_pending has a flag of its own.
    if (auto stop = foundation::outbound_lease_stop(lease->epoch())) {
      (*stop == OutboundStop::approval_pending ? result.approval_pending : result.halted) = true;
      killed = true;
    } else if (Clock::now() >= deadline) {
      result.timed_out = true;
      killed = true;
    }
    if (killed) {
      result.exit_code = kill_git_process_tree(*child);
      break;
    }
  }

  // Standard output first, then standard error, each within its own collection time; what a
  // descendant still holds open by then is given up.
  const bool out_done = collect(*child, platform::ChildOutput::out, sink, activity);
  const bool err_done = collect(*child, platform::ChildOutput::err, sink, activity);
  if (!out_done) {
    out.mark_stopped();
    // Output that may be cut off must not pass as whole, or a parser would take a partial list for
    // the full one.
    whole.reset();
  }
  if (!err_done) err.mark_stopped();
  if (!killed) {
    // A descendant that kept a stream open is ended with the group; the child's own exit stands.
    if (!out_done || !err_done) child->kill_group();
    // Needs no time limit, because without a kill the loop ends only once the child has exited.
    result.exit_code = exit_code_of(child->wait());
  }

  auto out_text = truncate_middle_bytes(out);
  auto err_text = truncate_middle_bytes(err);
  result.truncated = out_text.left_out || err_text.left_out;
  result.stdout_text = redact_git_credentials(out_text.text);
  result.stderr_text = redact_git_credentials(err_text.text);
  result.duration_ms = elapsed_ms(started);
  // This is the text as read, without the shortening and redaction applied to the output above.
  run.whole_stdout = std::move(whole);
  return run;
}

}  // namespace detail

Result<GitCommandOutput> run_git(const std::vector<std::string>& args, GitTimeout timeout,
                                 const std::filesystem::path& folder) {
  auto git = ZORVIK_TRY(find_trusted_git());
  auto run = ZORVIK_TRY(detail::run_program(git, args, timeout, folder, 0));
  return std::move(run.output);
}

Result<void> scan_git_config_scope(const std::filesystem::path& root, std::string_view scope,
                                   std::string_view pattern) {
  // With --name-only the values, which may hold secrets, stay out of the output; the names are
  // enough to decide.
  auto run = ZORVIK_TRY(run_git({"config", std::string(scope), "--name-only", "--get-regexp", std::string(pattern)},
                                kGitReadTimeout, root));
  const bool out_blank = unicode::trim_white_space(run.stdout_text).empty();
  // git config exits with 1 when no name matches, which is the wanted result here.
  if (run.exit_code == 1 && out_blank) return {};
  // Names printed with nothing on standard error mean a forbidden setting. A run with another
  // code, or with none because it was stopped, falls through to the refusal at the end, so doubt
  // counts as failure.
  if (run.exit_code == 0 && unicode::trim_white_space(run.stderr_text).empty()) {
    if (out_blank) return {};
    return fail(tool_error_with_message(
        "git_config_untrusted",
        fmt::format("{} Git configuration contains executable, credential, include, rewrite, filter, hook, proxy, "
                    "or transport settings",
                    scope)));
  }
  return fail(
      tool_error_with_message("git_config_untrusted", fmt::format("could not verify {} Git configuration", scope)));
}

Result<void> audit_git_local_config(const std::filesystem::path& root) {
  ZORVIK_TRY(scan_git_config_scope(root, "--local"));
  // Git reads the worktree scope only when this extension is on, so it is scanned only then.
  // --bool turns yes, on and 1 into true, and exit code 1 means the key is not set.
  auto run =
      ZORVIK_TRY(run_git({"config", "--local", "--bool", "--get", "extensions.worktreeConfig"}, kGitReadTimeout, root));
  if (run.exit_code == 1) return {};
  if (run.exit_code == 0 && unicode::ascii_lower(unicode::trim_white_space(run.stdout_text)) == "true")
    return scan_git_config_scope(root, "--worktree");
  return fail(tool_error_new("git_config_untrusted", "could not verify extensions.worktreeConfig"));
}

Result<HardenedRun> run_hardened_git_whole(const std::vector<std::string>& args, GitTimeout timeout,
                                           const std::filesystem::path& repository, HardenedRunOptions options) {
  // Repeated on each call, since the configuration may have changed after the repository was
  // opened.
  ZORVIK_TRY(audit_git_local_config(repository));
  // Git takes these -c options only before the subcommand, so `args`, which begins with the
  // subcommand, is added last.
  std::vector<std::string> all = hardened_git_args();
  const auto trusted_remote = detail::remote_test_options();
  all.insert(all.end(), trusted_remote.begin(), trusted_remote.end());
  all.insert(all.end(), args.begin(), args.end());
  auto git = ZORVIK_TRY(find_trusted_git());
  return detail::run_program(git, all, timeout, repository, options.keep_stdout_bytes);
}

Result<GitCommandOutput> run_hardened_git(const std::vector<std::string>& args, GitTimeout timeout,
                                          const std::filesystem::path& repository) {
  auto run = ZORVIK_TRY(run_hardened_git_whole(args, timeout, repository, {}));
  return std::move(run.output);
}

Result<GitCommandOutput> run_hardened_git_succeeded(const std::vector<std::string>& args, GitTimeout timeout,
                                                    const std::filesystem::path& repository,
                                                    std::string_view failure_code, std::string_view label) {
  auto run = ZORVIK_TRY(run_hardened_git(args, timeout, repository));
  // A Git failure that run_hardened_git passes on as ordinary output becomes an error here, under
  // the caller's code.
  return require_git_success(std::move(run), failure_code, label);
}

Error git_halted_error() {
  return tool_error_new("input_halted", "the emergency stop is engaged, so no Git operation may start");
}

}  // namespace zorvik::git
