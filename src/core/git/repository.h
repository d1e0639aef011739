// From a caller's `repoPath` text to an opened repository whose worktree root, Git directory and
// common directory are canonical and inside the root, with its configuration audited; the
// current branch and HEAD commit; and the check of the path lists the Git tools accept. Used by
// every Git tool body.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::git {

struct GitRepository {
  std::filesystem::path root;  // its text is what the tools show as `repoPath`
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;  // the same as git_dir in an ordinary repository
  bool operator==(const GitRepository&) const = default;
};

inline constexpr std::size_t kMaxCommitPaths = 256;
inline constexpr std::size_t kMaxCommitPathBytes = 8192;

// Refuses while the emergency stop is engaged, a blank or relative path ("invalid_args"), a path
// that cannot be resolved ("repo_not_found") or is no folder ("not_a_directory"), a folder
// outside any repository ("not_a_repository"), metadata that cannot be resolved
// ("git_metadata_untrusted") or lies outside the root ("git_metadata_outside_repository": a
// separate Git directory, a linked worktree) and an untrusted configuration.
Result<GitRepository> open_git_repository(std::string_view repo_path);

// The branch HEAD names; none when HEAD is detached.
Result<std::optional<std::string>> git_current_branch(const std::filesystem::path& root);
// The commit HEAD names; none before the first commit.
Result<std::optional<std::string>> git_head_commit(const std::filesystem::path& root);

// What each Git tool reads first: the canonical root, the branch and the HEAD commit.
struct GitRepositoryHead {
  std::filesystem::path root;
  std::optional<std::string> branch;  // none when HEAD is detached
  std::optional<std::string> commit;  // none before the first commit
};
// open_git_repository, then the branch and HEAD commit of its root.
Result<GitRepositoryHead> open_git_repository_head(std::string_view repo_path);

// "invalid_args" for an empty list unless `all`, more than 256 paths, an empty path or one with
// NUL, one over 8192 bytes, one that is absolute, carries a drive prefix or climbs with "..", and
// one that names nothing but ".". Both '/' and '\' separate.
Result<void> check_commit_paths(const std::vector<std::string>& paths, bool all);

}  // namespace zorvik::git
