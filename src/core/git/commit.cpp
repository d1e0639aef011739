#include "core/git/commit.h"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/git/repository.h"
#include "core/git/results.h"
#include "core/git/runner.h"

namespace zorvik::git {

Result<void> check_commit_message(std::string_view message) {
  if (unicode::trim_white_space(message).empty())
    return fail(tool_error_invalid_args("commit message cannot be empty"));
  if (message.size() > kMaxCommitMessageBytes)
    return fail(tool_error_invalid_args(
        fmt::format("commit message is {} bytes; the cap is {}", message.size(), kMaxCommitMessageBytes)));
  if (message.find('\0') != std::string_view::npos)
    return fail(tool_error_invalid_args("commit message cannot contain a NUL byte"));
  return {};
}

namespace {

// A tracked .gitmodules may set `ignore` for a submodule, which outweighs the runner's
// diff.ignoreSubmodules=dirty. git commit has no --ignore-submodules, and the status it works out
// when nothing is left to commit would then look inside such a submodule and run the submodule's
// own filters. Configuration given with -c outweighs .gitmodules, so each submodule that sets
// `ignore` there is set back to dirty for the commit. A name Git could not take back from -c
// (holding '=' or a line break) refuses the commit.
Result<std::vector<std::string>> submodule_ignore_overrides(const std::filesystem::path& root) {
  std::vector<std::string> overrides;
  std::error_code ec;
  if (!std::filesystem::exists(root / ".gitmodules", ec)) return overrides;
  constexpr std::size_t kMaxKeys = 64 * 1024;
  auto run = ZORVIK_TRY(run_hardened_git_whole(
      {"config", "--file", ".gitmodules", "--name-only", "--get-regexp", "^submodule\\..*\\.ignore$"}, kGitReadTimeout,
      root, HardenedRunOptions{.keep_stdout_bytes = kMaxKeys}));
  if (run.output.exit_code == 1) return overrides;  // no submodule sets it
  ZORVIK_TRY(git_run_outcome_error(run.output, "git config"));
  if (run.output.exit_code != 0 || !run.whole_stdout)
    return fail(tool_error_new("git_config_untrusted", "the submodule settings of .gitmodules could not be read"));
  std::string_view keys = *run.whole_stdout;
  while (!keys.empty()) {
    const auto end = keys.find('\n');
    const std::string_view key = keys.substr(0, end);
    keys = end == std::string_view::npos ? std::string_view{} : keys.substr(end + 1);
    if (key.empty()) continue;
    if (key.find('=') != std::string_view::npos || key.find('\r') != std::string_view::npos)
      return fail(tool_error_new("git_config_untrusted",
                                 "a submodule named in .gitmodules has a name that cannot be configured safely"));
    overrides.push_back("-c");
    overrides.push_back(std::string(key) + "=dirty");
  }
  return overrides;
}

}  // namespace

std::vector<std::string> git_commit_args(const GitCommitRequest& request) {
  if (request.all) return {"commit", "--all", "--message", request.message};
  std::vector<std::string> args{"commit", "--message", request.message, "--only", "--"};
  args.insert(args.end(), request.paths.begin(), request.paths.end());
  return args;
}

Result<GitCommitResult> git_commit(const GitCommitRequest& request) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  ZORVIK_TRY(check_commit_message(request.message));
  ZORVIK_TRY(check_commit_paths(request.paths, request.all));
  if (request.all && !request.paths.empty())
    return fail(tool_error_invalid_args(
        "all=true cannot be combined with paths; choose the whole tracked worktree or an explicit path list"));

  // HEAD before the commit is only checked to be readable; a branch without commits has none.
  auto opened = ZORVIK_TRY(open_git_repository_head(request.repo_path));
  const auto& root = opened.root;

  std::optional<GitCommandOutput> staged;
  if (!request.all) {
    std::vector<std::string> add{"add", "--"};
    add.insert(add.end(), request.paths.begin(), request.paths.end());
    auto run = ZORVIK_TRY(run_hardened_git(add, kGitWriteTimeout, root));
    staged = ZORVIK_TRY(require_git_success(std::move(run), "stage_failed", "git add"));
  }
  auto overrides = ZORVIK_TRY(submodule_ignore_overrides(root));
  std::vector<std::string> commit = std::move(overrides);
  for (auto& arg : git_commit_args(request)) commit.push_back(std::move(arg));
  auto run = ZORVIK_TRY(run_hardened_git(commit, kGitWriteTimeout, root));
  auto committed = ZORVIK_TRY(require_git_success(std::move(run), "commit_failed", "git commit"));

  auto after = ZORVIK_TRY(git_head_commit(root));
  if (!after) return fail(tool_error_new("commit_indeterminate", "git commit reported success but HEAD has no commit"));

  GitCommitResult result;
  result.repo_path = root.string();
  result.branch = opened.branch.value_or("HEAD (detached)");
  result.commit = std::move(*after);
  result.paths = request.paths;
  result.all = request.all;
  result.output = staged ? merge_git_outputs(*staged, committed) : std::move(committed);
  return result;
}

Json git_commit_json(const GitCommitResult& result) {
  Json json = Json::object();
  write_git_action_class(json, true);
  json["repoPath"] = result.repo_path;
  json["branch"] = result.branch;
  json["commit"] = result.commit;
  json["paths"] = result.paths;
  json["all"] = result.all;
  write_git_command_output(json, result.output);
  return json;
}

}  // namespace zorvik::git
