/*
 * Converts between Git tool values and their JSON form. The writers each set one member on the
 * caller's object, replacing a member of that name, so they can be called in any order. The reader
 * accepts two spellings of an operation and looks both up through operation_named, while the
 * writer indexes the same name table, so the enum and the table must keep one order.
 */
#include "core/git/results.h"

#include <algorithm>

namespace zorvik::git {

namespace {

std::optional<DestructiveGitOperation> operation_named(std::string_view name) {
  const auto it = std::find(kDestructiveGitOperationNames.begin(), kDestructiveGitOperationNames.end(), name);
  if (it == kDestructiveGitOperationNames.end()) return std::nullopt;
  // The position in the table becomes the enum value: reset_hard is found at index 1 and is the
  // second enumerator, so reordering one side alone would select another operation.
  return static_cast<DestructiveGitOperation>(it - kDestructiveGitOperationNames.begin());
}

}  // namespace

Result<DestructiveGitOperation> read_destructive_git_operation(const Json& value) {
  std::optional<DestructiveGitOperation> operation;
  if (value.is_string()) {
    operation = operation_named(value.get_ref<const std::string&>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // Accepts {"reset_hard": null}; the size test comes first, so begin() has a member to read.
    operation = operation_named(value.begin().key());
  }
  if (!operation) return fail(tool_error_invalid_args("unknown variant for enum DestructiveGitOperation"));
  return *operation;
}

void write_git_action_class(Json& object, bool writes) { object["actionClass"] = writes ? "write" : "read"; }

void write_git_command_output(Json& object, const GitCommandOutput& output) {
  Json written = Json::object();
  json_put_exit_code(written, output.exit_code);
  written["stdout"] = output.stdout_text;
  written["stderr"] = output.stderr_text;
  written["truncated"] = output.truncated;
  written["timedOut"] = output.timed_out;
  written["halted"] = output.halted;
  written["approvalPending"] = output.approval_pending;
  written["durationMs"] = output.duration_ms;
  object["output"] = std::move(written);
}

void write_git_status_entries(Json& object, const std::vector<GitStatusEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json item = {{"indexStatus", entry.index_status}, {"worktreeStatus", entry.worktree_status}, {"path", entry.path}};
    // Left out, not written as null, when the entry has no original path.
    if (entry.original_path) item["originalPath"] = *entry.original_path;
    list.push_back(std::move(item));
  }
  object["entries"] = std::move(list);
}

void write_destructive_git_operation(Json& object, DestructiveGitOperation operation) {
  object["operation"] = kDestructiveGitOperationNames[static_cast<std::size_t>(operation)];
}

void write_remote_visibility(Json& object, RemoteVisibility visibility) {
  switch (visibility) {
    case RemoteVisibility::private_remote:
      object["visibility"] = "private";
      return;
    case RemoteVisibility::public_remote:
      object["visibility"] = "public";
      return;
    // Leaves the switch for the assignment below, which a value outside the enum would reach too.
    case RemoteVisibility::unknown:
      break;
  }
  object["visibility"] = "unknown";
}

}  // namespace zorvik::git
