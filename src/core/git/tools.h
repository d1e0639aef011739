// The executor bodies of the Git tools. The broker registers them as its executors and checks
// the host pin before it calls any of them; each runs its work on a Git tool thread and answers
// its JSON result or a tool error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"
#include "core/git/commit.h"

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

}  // namespace zorvik::git
