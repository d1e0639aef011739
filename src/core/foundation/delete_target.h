// What a deletion would remove (the target's real path, kind, size and an identity digest of
// its contents) and the deletion itself. Used by the broker's permanent-delete review, which
// captures the facts before the owner approves and captures them again before it deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::delete_target {

struct DeleteTargetFacts {
  std::string canonical_path;
  std::string kind;  // "file", "directory" or "symlink" (a link is removed, never followed)
  bool recursive = false;
  std::uint64_t entries = 0;  // the target and every entry under it
  std::uint64_t bytes = 0;    // sizes of the regular files among them
  // SHA-256 over every entry's relative name, kind, size and content (a link's target), so a
  // changed byte, a renamed entry or a swapped link changes it.
  std::string identity_sha256;
  bool operator==(const DeleteTargetFacts&) const = default;
};

// The facts of `path` (already resolved by the caller). Refusals: "not_found" for a missing
// target; "refused" for the root, the home folder or a folder holding it; "invalid_args" for a
// non-empty folder without `recursive`; "io" when the tree cannot be read.
Result<DeleteTargetFacts> check_delete_target(const std::filesystem::path& path, bool recursive);

// Removes the target: refused ("input_halted") while the emergency stop is engaged, under the
// same rules as the check, also just before the removal. Answers {"path", "kind" ("file", "dir"
// or "symlink"), "entriesRemoved"}.
Result<Json> delete_path(const std::filesystem::path& path, bool recursive);

}  // namespace zorvik::delete_target
