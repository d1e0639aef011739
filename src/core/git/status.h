// The body of `git.status`: the repository's root, branch, HEAD commit and one entry per changed,
// staged or untracked path, as Git's machine-readable status lists them. The destructive Git
// tool's preflight reads untracked paths with the same parser.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/git/output.h"
#include "core/git/results.h"

namespace zorvik::git {

// Standard output beyond this is not parsed: the call fails with "status_parse_failed".
inline constexpr std::size_t kStatusParseLimitBytes = 16 * 1024 * 1024;

struct GitStatusResult {
  std::string repo_path;  // the canonical worktree root
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::vector<GitStatusEntry> entries;
  GitCommandOutput output;
};

// The records of porcelain v1 output with NUL-terminated records, in Git's order;
// "status_parse_failed" for a malformed record or a rename without its source.
Result<std::vector<GitStatusEntry>> parse_porcelain_status(std::string_view text);

// The status of the work tree at `root` (submodule worktrees left out), parsed from Git's whole
// output, never from its bounded rendering, and that output; blocking.
struct WholeStatus {
  std::vector<GitStatusEntry> entries;
  GitCommandOutput output;
};
Result<WholeStatus> read_whole_status(const std::filesystem::path& root);

// Opens the repository, reads branch and HEAD and runs the status command; blocking.
Result<GitStatusResult> git_status_porcelain(std::string_view repo_path);

// The tool's JSON result.
Json git_status_json(const GitStatusResult& result);

}  // namespace zorvik::git
