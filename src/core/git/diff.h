// The body of `git.diff`: Git's unified diff of a repository, the worktree against the index or
// the index against HEAD, whole or for listed paths, as Git prints it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"

namespace zorvik::git {

struct GitDiffResult {
  std::string repo_path;  // the canonical worktree root
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  bool staged = false;
  std::vector<std::string> paths;
  GitCommandOutput output;
};

// The arguments after the runner's options: no external diff program, no text conversion, no
// colour, never a look inside a submodule's worktree, "--cached" for the staged changes, and
// every path after "--", so none is taken for an option.
std::vector<std::string> git_diff_args(bool staged, const std::vector<std::string>& paths);

// Checks the paths before anything else, opens the repository, reads branch and HEAD and runs the
// diff; blocking.
Result<GitDiffResult> git_diff(std::string_view repo_path, bool staged, const std::vector<std::string>& paths);

// The tool's JSON result.
Json git_diff_json(const GitDiffResult& result);

}  // namespace zorvik::git
