// The body of `git.init`: a new, empty repository in an existing folder named by an absolute
// path, with a plain initial branch; never a second initialization and never a repository inside
// another one's worktree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"

namespace zorvik::git {

inline constexpr std::string_view kDefaultInitialBranch = "main";
inline constexpr std::size_t kMaxInitialBranchBytes = 128;

struct GitInitResult {
  std::string repo_path;  // the folder as resolved
  std::string branch;
  std::string git_dir;
  GitCommandOutput output;
};

// "invalid_args" unless the name has 1 to 128 bytes of ASCII letters, digits, '.', '_', '-' and
// '/', begins with neither '-' nor '/', ends with neither '.' nor '/' nor ".lock", and holds no
// "..", "//" or "@{".
Result<void> check_initial_branch(std::string_view name);

// Resolves the folder, refuses one holding a ".git" entry or lying inside another repository and
// runs `git init` there. Runs Git without the audit and the options of the hardened runner: the
// folder holds no repository whose configuration they would guard against. Blocking.
Result<GitInitResult> git_init(std::string_view repo_path, const std::optional<std::string>& initial_branch);

// The tool's JSON result.
Json git_init_json(const GitInitResult& result);

}  // namespace zorvik::git
