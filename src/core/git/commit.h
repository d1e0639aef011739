// The body of `git.commit`: a commit of exactly the listed paths, staged and committed alone, or
// of every change to tracked files, with the caller's message as it was given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"

namespace zorvik::git {

inline constexpr std::size_t kMaxCommitMessageBytes = 65536;

struct GitCommitRequest {
  std::string repo_path;
  std::string message;
  std::vector<std::string> paths;
  bool all = false;
  bool operator==(const GitCommitRequest&) const = default;
};

struct GitCommitResult {
  std::string repo_path;  // the canonical worktree root
  std::string branch;     // "HEAD (detached)" on a detached HEAD
  std::string commit;     // HEAD after the commit
  std::vector<std::string> paths;
  bool all = false;
  GitCommandOutput output;  // the add's and the commit's output merged, or the commit's alone
};

// "invalid_args" for a message that is blank after trimming Unicode white space, longer than
// 65,536 bytes as given, or holding a NUL byte, checked in that order.
Result<void> check_commit_message(std::string_view message);

// The commit command's arguments after the runner's options; the message goes unchanged.
std::vector<std::string> git_commit_args(const GitCommitRequest& request);

// The message, the path list and the conflict of `all` with paths are checked before the
// repository is opened; then `git add` of the paths (unless `all`) and the commit. Nothing is
// undone when the commit fails after the add. Blocking.
Result<GitCommitResult> git_commit(const GitCommitRequest& request);

// The tool's JSON result.
Json git_commit_json(const GitCommitResult& result);

}  // namespace zorvik::git
