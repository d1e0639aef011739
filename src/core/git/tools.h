// The Git tools: their specs with their arguments records, the routine push's admission and the
// destructive action's capture, and the bodies of the four everyday tools. Each run checks the
// host pin first; each body runs its work on a Git tool thread and answers its JSON result or a
// tool error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"
#include "core/git/commit.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::git {

inline constexpr foundation::ToolThreadFamily kGitToolThread{
    .thread_name = "quillmere-git-tool",
    .code = "runtime_failed",
    .spawn_failed = "spawn Git tool: ",
    .died = "Git tool thread died: ",
};

// `git.status` of the repository at (or above) `repo_path`.
Result<Json> execute_git_status(std::string repo_path);

// `git.diff` of the repository at (or above) `repo_path`: the worktree against the index, or the
// index against HEAD when `staged`, for `paths` or the whole repository.
Result<Json> execute_git_diff(std::string repo_path, bool staged, std::vector<std::string> paths);

// `git.commit` of the request's paths, or of every change to tracked files with `all`.
Result<Json> execute_git_commit(GitCommitRequest request);

// `git.init` of the existing folder `repo_path`, on `initial_branch` or "main".
Result<Json> execute_git_init(std::string repo_path, std::optional<std::string> initial_branch);

// The arguments records. git.status takes the repository alone; git.commit reads into its request
// (an absent path list as an empty one).
struct GitRepoArgs {
  std::string repo_path;
  bool operator==(const GitRepoArgs&) const = default;
};
struct GitDiffArgs {
  std::string repo_path;
  bool staged = false;
  std::vector<std::string> paths;  // the text items, others skipped
  bool operator==(const GitDiffArgs&) const = default;
};
struct GitInitArgs {
  std::string repo_path;
  std::optional<std::string> initial_branch;
  bool operator==(const GitInitArgs&) const = default;
};

// The specs of git.status, git.diff, git.init, git.commit, git.push and git.rewrite.
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::git
