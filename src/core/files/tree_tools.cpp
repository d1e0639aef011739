// files.mkdir, files.move and files.copy (declared in write_tools.h).
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/files/contract.h"
#include "core/files/file_ops.h"
#include "core/files/helpers.h"
#include "core/files/overwrite.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "core/files/write_tools.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

#ifdef ZORVIK_TEST_SEAMS
std::function<void()>& before_move_rename() {
  static std::function<void()> hook;
  return hook;
}
#endif

bool is_link(const fs::path& path) {
  auto facts = platform::describe_path(path, false);
  return facts && facts->kind == platform::DescriptorFacts::Kind::symlink;
}

bool exists_unfollowed(const fs::path& path) { return platform::describe_path(path, false).has_value(); }

Error link_free_open_error(const fs::path& path, std::error_code error) {
  if (error.value() == ELOOP) {
    return tool_error_with_message("symlink_refused",
                                   display_path(path) + " contains a link or reparse-point component");
  }
  return io_error_to_tool_error(path, error);
}

// A source or destination as the owner named it: resolved, its own entry not a link (`how` names
// what it was refused for), then resolved once by descriptor, without links, to its canonical form.
Result<fs::path> tree_tool_path(std::string_view text, std::string_view how) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  if (is_link(resolved)) {
    return fail(tool_error_with_message("symlink_refused", std::string(how) + display_path(resolved)));
  }
  return resolve_target_without_links(resolved, false);
}

// The two paths of a move or a copy, each as `tree_tool_path` gives it, then both guarded and
// both checked for links on the way, in that order.
struct TreeToolPaths {
  fs::path from;
  fs::path to;
  foundation::SensitiveLocations locations;
};

Result<TreeToolPaths> tree_tool_paths(std::string_view from_text, std::string_view to_text, std::string_view how) {
  auto from = ZORVIK_TRY(tree_tool_path(from_text, how));
  auto to = ZORVIK_TRY(tree_tool_path(to_text, how));
  auto locations = foundation::SensitiveLocations::current();
  ZORVIK_TRY(guard_protected_path(from, &locations));
  ZORVIK_TRY(guard_protected_path(to, &locations));
  ZORVIK_TRY(refuse_link_components(from));
  ZORVIK_TRY(refuse_link_components(to));
  return TreeToolPaths{std::move(from), std::move(to), std::move(locations)};
}

Result<void> guard_canonical(const fs::path& path, const foundation::SensitiveLocations& locations) {
  ZORVIK_TRY(guard_protected_path(path, &locations));
  return refuse_link_components(path);
}

Result<void> refuse_same_path(const fs::path& from, const fs::path& to) {
  if (from == to) return fail(tool_error_invalid_args("from and to are the same path"));
  return {};
}

Error routine_move_refusal(const fs::path& to) {
  return tool_error_with_message("already_exists",
                                 display_path(to) + " already exists; routine move never replaces it");
}

Result<Json> move_routine(std::string_view from_text, std::string_view to_text) {
  constexpr std::string_view how = "refusing to move through link or reparse point ";
  auto paths = ZORVIK_TRY(tree_tool_paths(from_text, to_text, how));
  const fs::path& from = paths.from;
  const fs::path& to = paths.to;
  if (!exists_unfollowed(from)) {
    return fail(tool_error_with_message("path_not_found", describe_missing_path(from)));
  }
  ZORVIK_TRY(refuse_same_path(from, to));
  if (exists_unfollowed(to)) return fail(routine_move_refusal(to));
  const fs::path from_parent = from.parent_path();
  const fs::path to_parent = to.parent_path();
  if (from_parent == from || to_parent == to) {
    return fail(tool_error_new("unsafe_target", "filesystem roots cannot be moved"));
  }
  // Both folders are reached, and the missing ones made, without following a link, and the rename
  // acts on their descriptors: a folder on the way swapped for a link since the paths were
  // resolved cannot send the file anywhere else.
  auto source_folder = platform::open_without_links(from_parent, platform::LinkFreeOpen::folder);
  if (!source_folder) return fail(link_free_open_error(from_parent, source_folder.error()));
  auto destination_folder = platform::open_or_create_folders_without_links(to_parent);
  if (!destination_folder) return fail(link_free_open_error(to_parent, destination_folder.error()));
#ifdef ZORVIK_TEST_SEAMS
  if (before_move_rename()) before_move_rename()();
#endif
  // Never the plain rename: it would replace whatever appeared at the destination since the check.
  if (auto renamed = platform::rename_between_folders(*source_folder, from.filename().native(), *destination_folder,
                                                      to.filename().native());
      !renamed) {
    if (renamed.error().value() == EEXIST) return fail(routine_move_refusal(to));
    return fail(io_error_to_tool_error(to, renamed.error()));
  }
  Json out = Json::object();
  out["from"] = display_path(from);
  out["to"] = display_path(to);
  out["copied"] = false;
  return out;
}

}  // namespace

Result<Json> execute_files_mkdir(std::string_view text) {
  ZORVIK_TRY(refuse_while_halted());
  auto path = ZORVIK_TRY(foundation::resolve_user_path(text));
  const auto locations = foundation::SensitiveLocations::current();
  ZORVIK_TRY(guard_protected_path(path, &locations));
  if (is_link(path)) {
    return fail(tool_error_with_message(
        "symlink_refused", "refusing to use link or reparse point " + display_path(path) + " as a directory"));
  }
  auto canonical = ZORVIK_TRY(resolve_target_without_links(path, false));
  ZORVIK_TRY(guard_canonical(canonical, locations));
  bool created = false;
  auto facts = platform::describe_path(canonical, true);
  if (!facts) {
    auto made = platform::open_or_create_folders_without_links(canonical);
    if (!made) return fail(link_free_open_error(canonical, made.error()));
    created = true;
  } else if (facts->kind != platform::DescriptorFacts::Kind::directory) {
    return fail(tool_error_with_message("already_exists", display_path(canonical) + " exists and is a file"));
  }
  Json out = Json::object();
  out["path"] = display_path(canonical);
  out["created"] = created;
  return out;
}

Result<Json> execute_files_move(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view from, std::string_view to, bool overwrite) {
  if (!overwrite) {
    ZORVIK_TRY(refuse_while_halted());
    return move_routine(from, to);
  }
  // The preparation refuses by itself while the stop is engaged, and the contracted move checks
  // it again under the lock and right before the move.
  auto contract = ZORVIK_TRY(
      mint_rollback_contract(scope, RollbackOperation::move_overwrite, {std::string(from), std::string(to)}, lifetime));
  auto moved = ZORVIK_TRY(move_overwrite_under_contract(contract, scope, from, to));
  Json out = Json::object();
  out["from"] = moved.from;
  out["to"] = moved.to;
  out["copied"] = false;
  out["rollbackReference"] = moved.rollback_reference;
  return out;
}

Result<Json> execute_files_copy(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view from_text, std::string_view to_text) {
  ZORVIK_TRY(refuse_while_halted());
  constexpr std::string_view how = "refusing to copy through link or reparse point ";
  auto paths = ZORVIK_TRY(tree_tool_paths(from_text, to_text, how));
  const fs::path& from = paths.from;
  const fs::path& to = paths.to;
  const foundation::SensitiveLocations& locations = paths.locations;
  auto facts = ZORVIK_TRY(path_not_found_error(platform::describe_path(from, true), from));
  const std::string shown_from = display_path(from);
  const std::string shown_to = display_path(to);
  if (facts.kind == platform::DescriptorFacts::Kind::directory) {
    return fail(tool_error_with_message(
        "not_a_file",
        shown_from + " is not a regular file; files.copy copies one file (copy a folder's files one by one)"));
  }
  if (facts.size > kMaxCopyBytes) {
    return fail(tool_error_invalid_args(shown_from + " is " + std::to_string(facts.size) +
                                        " bytes; files.copy handles files up to " + std::to_string(kMaxCopyBytes) +
                                        " bytes"));
  }
  ZORVIK_TRY(refuse_same_path(from, to));
  if (exists_unfollowed(to)) {
    return fail(tool_error_with_message(
        "already_exists", shown_to + " already exists; routine copy never replaces it (choose a new name)"));
  }
  // The source is never held in memory, and read once: the write fills the copy from this
  // descriptor, hashing each piece as it is written into a file nothing else can open, before
  // the record is armed with that digest.
  auto file = ZORVIK_TRY(open_link_free_checked(from, &locations));
  // The record as minted says whether the destination existed when it was snapshotted; the write
  // below reads it back under the rollback lock before it acts.
  RollbackManifest manifest;
  auto contract = ZORVIK_TRY(
      mint_rollback_contract(scope, RollbackOperation::binary_write, {shown_to}, lifetime, &manifest, &locations));
  if (manifest.targets.empty() || manifest.targets.front().existed) {
    return fail(tool_error_with_message(
        "already_exists", shown_to + " was created while the copy was being prepared; routine copy never replaces it"));
  }
  auto written = write_copy_under_contract(contract, scope, shown_to, file, &locations);
  if (!written) {
    if (written.error().code == kContentMismatchCode) {
      return fail(tool_error_with_message(kContentMismatchCode,
                                          shown_from + " changed while it was being copied; nothing was written"));
    }
    return fail(written.error());
  }
  Json out = Json::object();
  out["from"] = shown_from;
  out["to"] = written->path;
  out["bytes"] = written->bytes;
  // The digest the write checked the installed file against: the bytes copied, hashed as read.
  out["assetId"] = "local-file:sha256:" + written->content_sha256;
  out["rollbackReference"] = written->rollback_reference;
  return out;
}

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
void set_before_move_rename(std::function<void()> hook) { before_move_rename() = std::move(hook); }
}  // namespace zorvik::files::test_seams
#endif
