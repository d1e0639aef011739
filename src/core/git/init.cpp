/*
 * Creates a new Git repository in an existing folder and confirms the result. git_init first
 * settles what needs no Git process: the halt, the path, an existing .git entry and the branch
 * name. It then asks Git whether a worktree already encloses the folder, runs the init, and opens
 * the new repository to compare its root. The steps after resolution use the resolved path, on
 * which that last comparison depends.
 */
#include "core/git/init.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/git/repository.h"
#include "core/git/results.h"
#include "core/git/runner.h"
#include "platform/file_objects.h"

namespace zorvik::git {

namespace fs = std::filesystem;

namespace {

// The ASCII ranges are spelled out, so the locale has no influence and the bytes of a multi-byte
// UTF-8 character are refused.
bool plain_branch_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

// Whether an entry named ".git" is in the folder, not followed if it is a link; an entry that
// cannot be examined counts as absent.
bool holds_git_entry(const fs::path& folder) {
  std::error_code error;
  // Because the link itself is examined, a dangling link named .git counts as an entry. So does a
  // .git file, which linked worktrees and submodules have.
  const auto status = fs::symlink_status(folder / ".git", error);
  return !error && status.type() != fs::file_type::not_found;
}

}  // namespace

Result<void> check_initial_branch(std::string_view name) {
  // This check must come first: front() and back() below are undefined on an empty view.
  if (name.empty() || name.size() > kMaxInitialBranchBytes)
    return fail(tool_error_invalid_args("initialBranch must be 1..=128 characters"));
  // For example "release/1.2" passes, while "x.lock" and "a..b" fail although each of their
  // characters is plain.
  const bool plain = name.front() != '-' && name.front() != '/' && name.back() != '.' && name.back() != '/' &&
                     name.find("..") == std::string_view::npos && name.find("//") == std::string_view::npos &&
                     name.find("@{") == std::string_view::npos && !name.ends_with(".lock") &&
                     std::all_of(name.begin(), name.end(), plain_branch_character);
  if (!plain)
    return fail(
        tool_error_invalid_args("initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')"));
  return {};
}

Result<GitInitResult> git_init(std::string_view repo_path, const std::optional<std::string>& initial_branch) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  if (unicode::trim_white_space(repo_path).empty()) return fail(tool_error_invalid_args("repoPath is required"));
  // The text as given: one with a blank in front is not absolute.
  if (!repo_path.starts_with('/')) return fail(tool_error_invalid_args("repoPath must be an explicit absolute path"));
  auto resolved = platform::resolve_path(fs::path(repo_path));
  if (!resolved)
    return fail(tool_error_with_message(
        "directory_not_found",
        "repoPath must name an existing directory (create it with files.mkdir first): " + resolved.error().message()));
  const fs::path folder = resolved->real;
  auto facts = platform::stat_descriptor(resolved->designation);
  // A path that resolves may still name a file; a failed stat gets the same answer.
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("not_a_directory", "repoPath must name a directory"));
  // The probe below does not replace this check: Git's search can pass over an empty or damaged
  // .git folder, and the init would then fill it.
  if (holds_git_entry(folder))
    return fail(tool_error_new("already_a_repository",
                               "that directory already contains .git; git.init never re-initializes an existing "
                               "repository"));

  std::string branch(kDefaultInitialBranch);
  if (initial_branch) {
    // An absent or blank name keeps the default, and " dev " becomes "dev".
    const auto trimmed = unicode::trim_white_space(*initial_branch);
    if (!trimmed.empty()) branch = trimmed;
  }
  ZORVIK_TRY(check_initial_branch(branch));
  // Only a failure matters here: it ends the call before the first Git process.
  ZORVIK_TRY(find_trusted_git());

  // Exit code 0 means that a worktree encloses the folder, and its root is what Git printed. A
  // nonzero code is the hoped-for answer, so require_git_success is not used here.
  auto probe = ZORVIK_TRY(run_git({"rev-parse", "--show-toplevel"}, kGitReadTimeout, folder));
  if (probe.exit_code == 0)
    return fail(tool_error_with_message("already_a_repository",
                                        "that directory is inside the existing repository at " +
                                            std::string(unicode::trim_white_space(probe.stdout_text)) +
                                            "; git.init only creates a new repository outside every other one"));

  // The branch is joined to its option by '=' and the folder follows "--", so neither can be taken
  // for an option.
  auto run = ZORVIK_TRY(
      run_git({"init", "--quiet", "--initial-branch=" + branch, "--", folder.string()}, kGitWriteTimeout, folder));
  auto created = ZORVIK_TRY(require_git_success(std::move(run), "init_failed", "git init"));

  auto repository = ZORVIK_TRY(open_git_repository(folder.string()));
  // Failing here removes nothing: what git init wrote stays in the folder.
  if (repository.root != folder)
    return fail(tool_error_new("init_indeterminate",
                               "git init reported success but the repository root is not the requested directory"));
  GitInitResult result;
  result.repo_path = folder.string();
  result.branch = std::move(branch);
  result.git_dir = repository.git_dir.string();
  result.output = std::move(created);
  return result;
}

Json git_init_json(const GitInitResult& result) {
  Json json = Json::object();
  write_git_action_class(json, true);
  json["repoPath"] = result.repo_path;
  json["branch"] = result.branch;
  json["gitDir"] = result.git_dir;
  write_git_command_output(json, result.output);
  return json;
}

}  // namespace zorvik::git
