/*
 * Carries one named file or folder through a chain of refusals and then hands it to the platform's
 * trash. The request text is resolved to a path, the entry is tested for being a link, and its
 * canonical form is compared with the places that must stay; the link and halt tests then run
 * again. Canonical paths serve the comparisons, while the move and the answer use the path as
 * resolved from the request. The answer is built only after the move has succeeded.
 */
#include "core/files/trash.h"

#include <filesystem>
#include <string>
#include <utility>

#include "core/files/file_ops.h"
#include "core/files/helpers.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "platform/trash.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// Whether the entry itself (its last link not followed) is a link; a failed look is the tool's
// error on the path.
Result<bool> trash_entry_is_link(const fs::path& path) {
  auto facts = platform::describe_path(path, false);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  return facts->kind == platform::DescriptorFacts::Kind::symlink;
}

Error refused_place(std::string message) { return tool_error_with_message("protected_path", std::move(message)); }

// The refusals of places the trash must never take, on the canonical path `real` of `path`.
Result<void> refuse_protected_trash_place(const fs::path& path, const fs::path& real, const fs::path& home) {
  const std::string shown = display_path(path);
  auto home_real = platform::real_path_of(home);
  // Home is compared in canonical form, like `real`; when it cannot be resolved, its lexically
  // normalized path stands in, so the check still runs.
  const fs::path home_form = home_real ? *home_real : foundation::normalize_path_lexically(home);
  // A path that is nothing but its root, such as "/", has no relative part; "/srv" has "srv" and
  // goes on to the next checks.
  if (!real.has_relative_path()) {
    return fail(refused_place("refusing to trash filesystem root " + display_path(real) + ". Name a child path."));
  }
  // This tests equality, not containment: an item below home passes here and is judged by the
  // checks that follow.
  auto is_home = ZORVIK_TRY(foundation::same_authorization_path(real, home_form));
  if (is_home)
    return fail(refused_place("refusing to trash the whole home directory. Name the workspace item you mean."));
  const fs::path data = foundation::canonicalize_or_normalize(home / foundation::kDataFolderName);
  auto in_data = ZORVIK_TRY(path_within_root(real, data));
  if (in_data) {
    return fail(refused_place("refusing to trash " + shown + " because Zorvik Studio state at " + display_path(data) +
                              " and everything inside it requires an explicit governed maintenance operation"));
  }
  // The first location that contains `real` ends the loop and is the one named in the message.
  for (const std::string_view relative : foundation::home_relative_locations()) {
    const fs::path root = foundation::canonicalize_or_normalize(home / fs::path(std::string(relative)));
    auto inside = ZORVIK_TRY(path_within_root(real, root));
    if (inside) {
      return fail(refused_place("refusing to trash " + shown + " because it is inside credential-sensitive root " +
                                display_path(root)));
    }
  }
  return {};
}

}  // namespace

Result<Json> execute_files_trash(std::string_view text) {
  ZORVIK_TRY(refuse_while_halted());
  auto path = ZORVIK_TRY(foundation::resolve_user_path(text));
  auto home = ZORVIK_TRY(foundation::home_dir_for_relative_path());
  const std::string shown = display_path(path);
  auto link = trash_entry_is_link(path);
  if (!link) return fail(link.error());
  // A link has to be caught before the canonical path is taken, because resolving would follow it
  // and the later checks would judge its target instead.
  if (*link) {
    return fail(tool_error_with_message("symlink_refused", "refusing to trash the symlink " + shown +
                                                               ". Name the real file or directory after verifying "
                                                               "its target."));
  }
  auto real = ZORVIK_TRY(map_io_result(platform::real_path_of(path), path));
  ZORVIK_TRY(refuse_protected_trash_place(path, real, home));
  // Looked at again right before the move: the entry may have been swapped for a link, or the
  // owner may have pressed stop, while the checks ran.
  link = trash_entry_is_link(path);
  if (!link) return fail(link.error());
  if (*link) return fail(tool_error_with_message("symlink_refused", "refusing to move symlink " + shown + " to trash"));
  ZORVIK_TRY(refuse_while_halted());
  if (auto trashed = platform::move_to_trash(path); !trashed) {
    return fail(tool_error_with_message(
        "trash_failed",
        "could not move " + shown + " to the trash (" + trashed.error() + "); permanent deletion was not attempted"));
  }
  Json out = Json::object();
  // For an item reached through a linked parent folder, this can differ from the canonical path
  // that the checks compared.
  out["originalPath"] = shown;
  out["trashPath"] = std::string(kTrashPlace);
  out["recoverable"] = true;
  return out;
}

}  // namespace zorvik::files
