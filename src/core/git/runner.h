// The one way a Git process starts: the fixed executable, an environment rebuilt from a short
// list, the audit of the repository's own configuration, the fixed options in front of every
// command, a deadline and the emergency stop raced against the process, the whole process group
// killed when either ends the run, and the output bounded and redacted. Used by every Git body.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/git/output.h"

namespace zorvik::git {

using GitTimeout = std::chrono::seconds;

inline constexpr GitTimeout kGitReadTimeout{20};
inline constexpr GitTimeout kGitWriteTimeout{60};
inline constexpr GitTimeout kGitRemoteTimeout{120};

// After a kill the exit is awaited this long; each output stream is then collected within it.
inline constexpr std::chrono::seconds kKillWait{2};

// Git's extended regular expression over canonical configuration key names: every key through
// which a repository's own configuration could run a program, redirect credentials or
// transports, or pull in more configuration.
inline constexpr std::string_view kUntrustedGitConfigPattern =
    "^(alias\\.|credential\\.|url\\.|http\\.|include(if)?\\.|core\\.(sshcommand|hookspath|gitproxy|fsmonitor)$|"
    "protocol\\..*\\.allow$|filter\\.|diff\\..*\\.(command|textconv)$|merge\\..*\\.driver$|gpg\\..*\\.program$|"
    "remote\\..*\\.(uploadpack|receivepack|proxy)$)";

// The options put in front of every hardened command, each after its own "-c": no hooks, no
// monitor, no pager or colour, no signing, no tag or submodule pushes, no credential helper or
// ask-pass program, no ssh, no local or external transports, and no Git run inside a
// submodule's worktree.
std::span<const std::string_view> hardened_git_options();
// The same as the argument list that precedes the caller's arguments ("-c", option, ...).
std::vector<std::string> hardened_git_args();

// The environment a Git process gets, "NAME=value" each: TMPDIR when this process has one,
// PATH=/usr/bin:/bin and the fixed values that keep prompts, pagers, system and global
// configuration away; nothing else (no HOME).
std::vector<std::string> git_environment();

// "input_halted": what every Git body answers while the emergency stop is engaged.
Error git_halted_error();

// The Git executable: the first regular file among the fixed places; "git_not_found" else.
// Nothing else is searched.
Result<std::filesystem::path> find_trusted_git();

// Runs the trusted Git with `args` (no options added, no audit) in `folder`. A finished run is a
// success whatever its exit code or kill; callers judge it with require_git_success or
// git_run_outcome_error. Refused with "input_halted" while the emergency stop is engaged.
Result<GitCommandOutput> run_git(const std::vector<std::string>& args, GitTimeout timeout,
                                 const std::filesystem::path& folder);

// One configuration scope ("--local" or "--worktree") of the repository at `root` against the
// pattern: "git_config_untrusted" when a key matches or the query gives anything unexpected.
Result<void> scan_git_config_scope(const std::filesystem::path& root, std::string_view scope,
                                   std::string_view pattern = kUntrustedGitConfigPattern);
// The repository's local configuration, and its per-worktree configuration where enabled.
Result<void> audit_git_local_config(const std::filesystem::path& root);

struct HardenedRunOptions {
  // Keep standard output whole, up to this many bytes, besides its bounded rendering (0: not).
  std::size_t keep_stdout_bytes = 0;
};

struct HardenedRun {
  GitCommandOutput output;
  // The raw standard output when asked for and no longer than asked; none beyond that.
  std::optional<std::string> whole_stdout;
};

// Audits the repository, then runs the trusted Git with the hardened options followed by `args`
// in `repository`. Up to three audit processes start before the command, every time.
Result<HardenedRun> run_hardened_git_whole(const std::vector<std::string>& args, GitTimeout timeout,
                                           const std::filesystem::path& repository, HardenedRunOptions options);
Result<GitCommandOutput> run_hardened_git(const std::vector<std::string>& args, GitTimeout timeout,
                                          const std::filesystem::path& repository);
// The same, judged by require_git_success: a run that did not exit 0 fails with `failure_code`.
Result<GitCommandOutput> run_hardened_git_succeeded(const std::vector<std::string>& args, GitTimeout timeout,
                                                    const std::filesystem::path& repository,
                                                    std::string_view failure_code, std::string_view label);

#ifdef ZORVIK_TEST_SEAMS
// The tests' own stand-ins: the places the executable is looked for, and a run of another
// program (for endless output, hangs and stray grandchildren) by the same runner.
void set_git_candidates_for_testing(std::vector<std::filesystem::path> candidates);
void reset_git_candidates_for_testing();
// Every hardened command also trusts `ca_file` and reaches `host` on port 443 at 127.0.0.1,
// until reset: the test remote.
void set_test_remote_for_testing(const std::filesystem::path& ca_file, const std::string& host);
void reset_test_remote_for_testing();
Result<GitCommandOutput> run_program_for_testing(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, GitTimeout timeout,
                                                 const std::filesystem::path& folder);
#endif

}  // namespace zorvik::git
