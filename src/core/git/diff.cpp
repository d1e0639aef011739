/*
 * Runs a read-only git diff and turns the answer into JSON. After the halt and path checks,
 * git_diff opens the repository for its root, branch and HEAD, then runs the arguments from
 * git_diff_args through the hardened runner at that root. A killed or failed run ends as a tool
 * error, with no partial result.
 */
#include "core/git/diff.h"

#include "core/foundation/input_halt.h"
#include "core/git/repository.h"
#include "core/git/results.h"
#include "core/git/runner.h"

namespace zorvik::git {

std::vector<std::string> git_diff_args(bool staged, const std::vector<std::string>& paths) {
  // A submodule's tracked settings may ask for changes inside its worktree, which the runner's
  // own option does not override: Git would run there under that submodule's configuration.
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty"};
  if (staged) args.emplace_back("--cached");
  // With no paths the closing "--" limits nothing, and the diff covers the whole repository.
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

Result<GitDiffResult> git_diff(std::string_view repo_path, bool staged, const std::vector<std::string>& paths) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  ZORVIK_TRY(check_commit_paths(paths, true));
  auto opened = ZORVIK_TRY(open_git_repository_head(repo_path));
  const auto& root = opened.root;
  GitDiffResult result;
  result.repo_path = root.string();
  result.branch = std::move(opened.branch);
  result.commit = std::move(opened.commit);

  auto run = ZORVIK_TRY(run_hardened_git(git_diff_args(staged, paths), kGitReadTimeout, root));
  // Without --exit-code Git exits with 0 whether or not it finds differences, so another code is a
  // real failure.
  auto succeeded = ZORVIK_TRY(require_git_success(std::move(run), "diff_failed", "git diff"));
  result.staged = staged;
  result.paths = paths;
  result.output = std::move(succeeded);
  return result;
}

Json git_diff_json(const GitDiffResult& result) {
  Json json = Json::object();
  write_git_action_class(json, false);
  json["repoPath"] = result.repo_path;
  // An absent branch or commit becomes null, so the key stays present.
  json["branch"] = result.branch ? Json(*result.branch) : Json(nullptr);
  json["commit"] = result.commit ? Json(*result.commit) : Json(nullptr);
  json["staged"] = result.staged;
  json["paths"] = result.paths;
  write_git_command_output(json, result.output);
  return json;
}

}  // namespace zorvik::git
