// The members that the Git tools' results write alike (action class, command output, status
// entries, destructive operation, remote visibility), and the reading of a destructive
// operation's name. Used by the Git tool bodies and by the broker's argument validation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"

namespace zorvik::git {

// One record of Git's machine-readable status.
struct GitStatusEntry {
  std::string index_status;     // one character
  std::string worktree_status;  // one character
  std::string path;
  std::optional<std::string> original_path;  // the source of a rename or copy
  bool operator==(const GitStatusEntry&) const = default;
};

enum class DestructiveGitOperation { force_push_with_lease, reset_hard, clean_untracked, delete_branch };
inline constexpr std::array<std::string_view, 4> kDestructiveGitOperationNames = {"force_push_with_lease", "reset_hard",
                                                                                  "clean_untracked", "delete_branch"};

enum class RemoteVisibility { private_remote, public_remote, unknown };

// A name exactly as listed, or an object whose one member is such a name with the value null;
// "invalid_args" for anything else.
Result<DestructiveGitOperation> read_destructive_git_operation(const Json& value);

// Each adds its member to `object`: "actionClass" ("write" or "read"), "output", "entries",
// "operation", "visibility".
void write_git_action_class(Json& object, bool writes);
void write_git_command_output(Json& object, const GitCommandOutput& output);
void write_git_status_entries(Json& object, const std::vector<GitStatusEntry>& entries);
void write_destructive_git_operation(Json& object, DestructiveGitOperation operation);
void write_remote_visibility(Json& object, RemoteVisibility visibility);

}  // namespace zorvik::git
