#include "core/git/tools.h"

#include "core/git/diff.h"
#include "core/git/init.h"
#include "core/git/status.h"

namespace zorvik::git {

Result<Json> execute_git_status(std::string repo_path) {
  auto status = foundation::run_tool_operation<GitStatusResult>(
      kGitToolThread, [repo_path = std::move(repo_path)] { return git_status_porcelain(repo_path); });
  if (!status) return fail(status.error());
  return git_status_json(*status);
}

Result<Json> execute_git_diff(std::string repo_path, bool staged, std::vector<std::string> paths) {
  auto diff = foundation::run_tool_operation<GitDiffResult>(
      kGitToolThread, [repo_path = std::move(repo_path), staged, paths = std::move(paths)] {
        return git_diff(repo_path, staged, paths);
      });
  if (!diff) return fail(diff.error());
  return git_diff_json(*diff);
}

Result<Json> execute_git_commit(GitCommitRequest request) {
  auto commit = foundation::run_tool_operation<GitCommitResult>(
      kGitToolThread, [request = std::move(request)] { return git_commit(request); });
  if (!commit) return fail(commit.error());
  return git_commit_json(*commit);
}

Result<Json> execute_git_init(std::string repo_path, std::optional<std::string> initial_branch) {
  auto init = foundation::run_tool_operation<GitInitResult>(
      kGitToolThread, [repo_path = std::move(repo_path), initial_branch = std::move(initial_branch)] {
        return git_init(repo_path, initial_branch);
      });
  if (!init) return fail(init.error());
  return git_init_json(*init);
}

}  // namespace zorvik::git
