/*
 * Turns a caller's path text into a repository with canonical locations, and vets path lists as
 * plain text without touching the file system. open_git_repository resolves the folder, asks Git
 * for the root and metadata directories, keeps the metadata inside the root, and audits the
 * configuration last. The two HEAD readers take a repository root and share read_head_fact, which
 * separates a fact, its plain absence and an error. open_git_repository_head chains these steps,
 * and the first error ends the chain.
 */
#include "core/git/repository.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/git/runner.h"

namespace zorvik::git {

namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& outer, const fs::path& inner) {
  // The outer path must run out before anything differs. For outer /a/b, inner /a/b/.git passes,
  // while /a/bc fails because b and bc differ as components, though the text begins alike.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

Result<std::optional<std::string>> read_head_fact(const fs::path& root, const std::vector<std::string>& args,
                                                  std::string_view label, Error empty, Error other) {
  auto run = ZORVIK_TRY(run_hardened_git(args, kGitReadTimeout, root));
  // Comes before the exit code is read, so a run that this call reports as an error is never taken
  // for an answer.
  ZORVIK_TRY(git_run_outcome_error(run, label));
  if (run.exit_code == 0) {
    const auto value = unicode::trim_white_space(run.stdout_text);
    if (value.empty()) return fail(std::move(empty));
    return std::optional<std::string>(std::string(value));
  }
  // With --quiet both callers' commands exit with 1 when there is nothing to name, so that is an
  // empty success; another code, or none at all, gives the `other` error.
  if (run.exit_code == 1) return std::optional<std::string>();
  return fail(std::move(other));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

}  // namespace

Result<GitRepository> open_git_repository(std::string_view repo_path) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  if (unicode::trim_white_space(repo_path).empty()) return fail(tool_error_invalid_args("repoPath is required"));
  // Tested on the untrimmed text, so a path with a leading blank is refused here.
  if (!repo_path.starts_with('/')) return fail(tool_error_invalid_args("repoPath must be an explicit absolute path"));
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(repo_path), error);
  if (error)
    return fail(tool_error_with_message("repo_not_found", "repository path cannot be opened: " + error.message()));
  if (!fs::is_directory(folder, error))
    return fail(tool_error_new("not_a_directory", "repoPath must name a directory"));

  // The hardened runner audits a known repository first, and the root is only being found here, so
  // the plain runner is used.
  auto run = ZORVIK_TRY(
      run_git({"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"}, kGitReadTimeout, folder));
  auto found = ZORVIK_TRY(require_git_success(std::move(run), "not_a_repository", "git rev-parse"));
  std::vector<std::string> lines;
  for (const auto line : unicode::lines_of(found.stdout_text)) lines.emplace_back(unicode::trim_white_space(line));
  // The answers come in the order of the options, so the count must match exactly before lines are
  // read by index.
  if (lines.size() != 3 || std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.empty(); }))
    return fail(tool_error_new("not_a_repository",
                               "Git did not return one worktree root, Git directory, and common directory"));

  GitRepository repository;
  repository.root = fs::canonical(fs::path(lines[0]), error);
  if (error)
    return fail(tool_error_with_message("not_a_repository",
                                        "Git returned an inaccessible repository root: " + error.message()));
  // Git prints a relative directory relative to the folder it ran in, which is the given folder
  // (a subfolder of the root, possibly).
  for (auto [line, target] :
       {std::pair{&lines[1], &repository.git_dir}, std::pair{&lines[2], &repository.common_dir}}) {
    // With folder /r/sub, the answer ../.git becomes /r/sub/../.git and then /r/.git.
    fs::path path(*line);
    if (path.is_relative()) path = folder / path;
    *target = fs::canonical(path, error);
    if (error)
      return fail(tool_error_with_message("git_metadata_untrusted",
                                          "Git metadata path cannot be canonicalized: " + error.message()));
  }
  // Both sides are canonical by now, so a link inside the root that leads elsewhere counts as
  // outside.
  if (!within(repository.root, repository.git_dir) || !within(repository.root, repository.common_dir))
    return fail(tool_error_new("git_metadata_outside_repository",
                               "Git metadata must remain inside the canonical authorized repository boundary"));
  ZORVIK_TRY(audit_git_local_config(repository.root));
  return repository;
}

Result<std::optional<std::string>> git_current_branch(const fs::path& root) {
  // HEAD's stored name is read, not a commit, so a new repository already has a branch here while
  // git_head_commit still gives none.
  return read_head_fact(root, {"symbolic-ref", "--quiet", "--short", "HEAD"}, "git symbolic-ref",
                        tool_error_new("branch_indeterminate", "Git reported a symbolic HEAD without a branch name"),
                        tool_error_new("branch_failed", "could not derive the current Git branch"));
}

Result<std::optional<std::string>> git_head_commit(const fs::path& root) {
  return read_head_fact(root, {"rev-parse", "--verify", "--quiet", "HEAD"}, "git rev-parse HEAD",
                        tool_error_new("commit_indeterminate", "Git reported success without a HEAD object ID"),
                        tool_error_new("commit_lookup_failed", "could not resolve the current Git commit"));
}

Result<void> check_commit_paths(const std::vector<std::string>& paths, bool all) {
  if (paths.empty()) {
    // With `all` an empty list is allowed, but a list that is given is still checked in full.
    if (all) return {};
    return fail(tool_error_invalid_args("at least one path is required"));
  }
  if (paths.size() > kMaxCommitPaths)
    return fail(tool_error_invalid_args(fmt::format("{} paths exceeds the cap of {}", paths.size(), kMaxCommitPaths)));
  for (const auto& path : paths) {
    if (path.empty() || path.find('\0') != std::string::npos)
      return fail(tool_error_invalid_args("paths cannot be empty or contain NUL bytes"));
    if (path.size() > kMaxCommitPathBytes)
      return fail(
          tool_error_invalid_args(fmt::format("path is {} bytes; the cap is {}", path.size(), kMaxCommitPathBytes)));
    const auto traversal = [&] {
      return fail(tool_error_invalid_args(
          fmt::format("path {} must stay relative to the repository and cannot contain parent traversal",
                      unicode::debug_quoted(path))));
    };
    if (is_separator(path[0]) || has_drive_prefix(path)) return traversal();
    bool names_something = false;
    std::string_view rest(path);
    // Splits at either separator. In a/b\.. the parts are a, b and .., so it is refused; a..b is
    // one part and passes.
    while (!rest.empty()) {
      const auto end = std::find_if(rest.begin(), rest.end(), is_separator) - rest.begin();
      const auto component = rest.substr(0, static_cast<std::size_t>(end));
      if (component == "..") return traversal();
      if (!component.empty() && component != ".") names_something = true;
      // The last part has no separator after it: for ab, end + 1 is 3 but only 2 characters can be
      // dropped.
      rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(end) + 1));
    }
    if (!names_something)
      return fail(tool_error_invalid_args(
          fmt::format("path {} does not name a scoped repository path", unicode::debug_quoted(path))));
  }
  return {};
}

Result<GitRepositoryHead> open_git_repository_head(std::string_view repo_path) {
  auto repository = ZORVIK_TRY(open_git_repository(repo_path));
  // The root is moved out here, so the reads below must use head.root.
  GitRepositoryHead head{.root = std::move(repository.root)};
  head.branch = ZORVIK_TRY(git_current_branch(head.root));
  head.commit = ZORVIK_TRY(git_head_commit(head.root));
  return head;
}

}  // namespace zorvik::git
