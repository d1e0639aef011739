/*
 * Puts the targets of an undo record back as they were, first settling changes and restores that
 * were cut short. `apply_files_rollback` picks the path by operation and phase: committed moves go
 * to `committed_move_rollback`, interrupted work to `interrupted_move_recovery` or
 * `recover_target`, and what remains to `snapshot_restore`. The manifest is the shared state:
 * intents are published before a rename or deletion and completions after it, so a later run can
 * decide from the last subphase and the names on disk. Objects are compared with their records
 * before being moved or deleted. `restore_rollback_locked` holds the mutation lock around all
 * this.
 */
#include "core/files/restore.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/files/file_ops.h"
#include "core/files/object_checks.h"
#include "core/files/overwrite.h"
#include "core/files/rollback_store.h"
#include "core/foundation/path_rules.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

using Subphase = WindowsTransactionSubphase;
using Direction = WindowsTransactionDirection;

// The refusal for names on disk that the record cannot account for, as opposed to
// `rollback_corrupt`, which reports a record that lacks or contradicts its own data.
Error target_mismatch(std::string_view message) { return tool_error_new("rollback_target_mismatch", message); }
Error unknown_staging() {
  return tool_error_new("rollback_recovery_unknown_identity",
                        "unpublished Windows staging identity remains after crash");
}

// Whether a name exists, links not followed.
Result<bool> name_present(const fs::path& path) {
  auto facts = platform::describe_path(path, false);
  if (facts) return true;
  // Only ENOENT counts as absent. Any other error, such as a denied search of the folder, goes to
  // the caller, because the recoveries choose their renames and deletions by absence and must not
  // guess it. As links are not followed, a dangling link counts as present.
  if (facts.error().value() == ENOENT) return false;
  return fail(io_error_to_tool_error(path, facts.error()));
}

// The recorded object under `leaf` beside the target, checked against its recorded state, or
// nothing when the name is gone.
Result<std::optional<FileHandle>> open_persisted_if_present(const fs::path& parent_path, const std::string& leaf,
                                                            const WindowsPersistedObjectState& state) {
  const fs::path path = parent_path / leaf;
  auto present = ZORVIK_TRY(name_present(path));
  if (!present) return std::optional<FileHandle>{};
  auto file = ZORVIK_TRY(open_recorded_object(parent_path, leaf, state.identity));
  // The identity tells which inode this is; the comparison with the whole recorded state is there
  // for a file whose content or metadata changed under the same inode.
  ZORVIK_TRY(verify_persisted_object(file, path, state));
  return std::optional<FileHandle>(std::move(file));
}

// A record without a stream list is compared as if it held an empty one.
std::vector<WindowsStreamDigest> recorded_streams(const RollbackSnapshot& s) {
  return s.streams ? *s.streams : std::vector<WindowsStreamDigest>{};
}

// The open object against the target's recorded pre-state.
Result<void> verify_pre_state(const FileHandle& file, const fs::path& path, const RollbackSnapshot& s) {
  // The identity and the hash are dereferenced below, so a record lacking either is corrupt rather
  // than mismatched. The basic info may be absent and is passed on as an optional.
  if (!s.original_identity) return fail(rollback_corrupt("original FileIdInfo is missing"));
  if (!s.content_sha256) return fail(rollback_corrupt("original content hash is missing"));
  return verify_object_state(file, path, *s.original_identity, *s.content_sha256, recorded_streams(s), s.basic_info,
                             recorded_dacl(s));
}

// The open object against the state the change was to leave, with the identity given.
Result<void> verify_new_object(const FileHandle& file, const fs::path& path, const RollbackSnapshot& s,
                               const WindowsFileIdentity& identity) {
  if (!s.post_effect_sha256) return fail(rollback_corrupt("Windows expected content hash is missing"));
  // Only the content hash is that of the change's result. Basic info and access descriptor are
  // still those of the recorded file, so the new object is expected to carry them over. The
  // identity comes from the caller because the new object is a different inode from the original.
  return verify_object_state(file, path, identity, *s.post_effect_sha256, {}, s.basic_info, recorded_dacl(s));
}

Result<void> publish_step(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                          WindowsTransactionState& t, Subphase subphase, FolderFlush flush = FolderFlush::now) {
  // `t` is the caller's working copy and is advanced in place, so fields set between two steps,
  // such as `installed_identity`, go out with the next publication. It is already advanced when a
  // publication fails, which is why callers stop on that failure instead of continuing with `t`.
  t.subphase = subphase;
  return publish_target_transaction(directory, manifest, index, t, flush);
}

// Drops the transaction and writes the manifest with its phase unchanged: settling a transaction
// does not by itself mark the record as restored.
Result<void> clear_transaction(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  manifest.targets[index].windows_transaction.reset();
  return write_rollback_manifest(directory, manifest);
}

// One target's parent, opened and proved to be the recorded one.
Result<AuthorizedParent> recorded_parent(const RollbackSnapshot& s, std::string_view no_parent,
                                         std::string_view changed) {
  const fs::path target(s.target);
  // A bare name such as "a.txt" has no parent path, and the root directory is its own parent, so
  // each half of the test catches one of the two. Neither leaves a folder in which the leaf could
  // be renamed or deleted.
  if (!target.has_parent_path() || target.parent_path() == target) return fail(rollback_corrupt(no_parent));
  auto parent = ZORVIK_TRY(open_authorized_parent(target.parent_path()));
  // A record without a parent identity is refused like one that differs: if the folder was
  // replaced since the record was made, the same path now leads elsewhere and nothing may be
  // changed there. The folder handle returned is the one callers rename and delete through.
  if (!s.parent_identity || *s.parent_identity != parent.identity) {
    return fail(tool_error_new("path_changed", changed));
  }
  return parent;
}

// The staging leaf of a transaction that stopped while it was being created or removed.
Result<void> remove_interrupted_staging(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                                        WindowsTransactionState t, const AuthorizedParent& parent,
                                        const fs::path& parent_path) {
  // `recover_target` has already refused a transaction without a staging leaf, so the dereference
  // holds here.
  const fs::path staging = parent_path / *t.staging_leaf;
  auto present = ZORVIK_TRY(name_present(staging));
  if (t.subphase == Subphase::staging_intent) {
    if (present) {
      // The staging file is created right after this step is announced and gets content only
      // after its identity is published: an empty single-named regular file of this user at the
      // announced random name is the one this transaction created, and removing it loses
      // nothing. Anything else is not proved to be ours and stops the recovery.
      auto facts = platform::describe_path(staging, false);
      if (!facts) return fail(io_error_to_tool_error(staging, facts.error()));
      if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size != 0 || facts->link_count != 1 ||
          facts->owner != platform::effective_user()) {
        return fail(unknown_staging());
      }
      auto file = ZORVIK_TRY(open_mutation_handle(staging));
      auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(staging)));
      // The facts above were read by name and the handle was opened afterwards. Comparing the two
      // identities ties the deletion to the very file that was found empty, in case the name was
      // given to another object in between.
      if (identity != file_identity_from(facts->device, facts->inode)) return fail(unknown_staging());
      ZORVIK_TRY(delete_by_fixed_handle(file, parent.folder, *t.staging_leaf));
    }
    // An interrupted restore keeps its transaction: it still names the object the change left.
    if (t.direction == Direction::rollback) return {};
    return clear_transaction(directory, manifest, index);
  }
  // Reached for staging_created, staging_remove_intent and staging_removed. From staging_created
  // on, the file may hold content, so emptiness proves nothing and the published identity is
  // needed instead. If an earlier run deleted the file but stopped before saying so, the name is
  // absent and only staging_removed is left to publish.
  if (present) {
    if (!t.staging_identity) return fail(rollback_corrupt("created staging FileIdInfo is missing"));
    auto file = ZORVIK_TRY(open_recorded_object(parent_path, *t.staging_leaf, *t.staging_identity));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::staging_remove_intent));
    ZORVIK_TRY(delete_by_fixed_handle(file, parent.folder, *t.staging_leaf));
  }
  ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::staging_removed));
  // An interrupted restore keeps its transaction at staging_removed: its displaced-object record
  // is what the next overwrite checks the target against.
  if (t.direction == Direction::rollback) return {};
  return clear_transaction(directory, manifest, index);
}

// Undoes an interrupted change of one target: the target ends holding its recorded object, or
// nothing when it did not exist before, and the staging and backup names are gone.
Result<void> undo_forward(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                          WindowsTransactionState t, const AuthorizedParent& parent, const fs::path& parent_path,
                          const std::string& leaf) {
  // A copy, so that the decisions below rest on the target as it was recorded at entry while the
  // steps publish into the manifest.
  const RollbackSnapshot s = manifest.targets[index];
  const fs::path target = parent_path / leaf;
  const fs::path staging_path = parent_path / *t.staging_leaf;
  auto staging_present = ZORVIK_TRY(name_present(staging_path));
  // Without a published identity nothing ties an object at the staging name to this transaction,
  // so it is left in place and the recovery stops.
  if (!t.staging_identity && staging_present) return fail(unknown_staging());

  std::optional<FileHandle> at_target;
  std::optional<WindowsFileIdentity> target_identity;
  // At most one of these two becomes true: the target holds the object the change brought in, or
  // it is already as recorded. Both stay false when the target is absent although an original was
  // recorded, which means the original has to come back from the backup leaf.
  bool holds_new = false;
  bool holds_recorded = false;
  auto target_present = ZORVIK_TRY(name_present(target));
  if (target_present) {
    auto file = ZORVIK_TRY(open_mutation_handle(target));
    auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(target)));
    // A rename keeps the inode, so the staged object still has its staging identity after it
    // reaches the target. That covers a run stopped after the install rename but before
    // `installed_identity` was published.
    if ((t.installed_identity && identity == *t.installed_identity) ||
        (t.staging_identity && identity == *t.staging_identity)) {
      holds_new = true;
    } else if (s.original_identity && identity == *s.original_identity) {
      if (!s.existed) {
        return fail(rollback_corrupt("a target recorded as new holds its recorded original FileIdInfo"));
      }
      holds_recorded = true;
    } else {
      return fail(target_mismatch("unknown object occupies Windows recovery target"));
    }
    target_identity = identity;
    at_target = std::move(file);
  } else {
    // An absent target is the recorded state only if no original identity was recorded. With one,
    // the file was displaced and must be put back.
    holds_recorded = !s.original_identity;
  }

  std::optional<FileHandle> staging;
  if (t.staging_identity && staging_present) {
    auto file = ZORVIK_TRY(open_recorded_object(parent_path, *t.staging_leaf, *t.staging_identity));
    staging = std::move(file);
  }
  std::optional<FileHandle> backup;
  if (t.backup_leaf) {
    auto present = ZORVIK_TRY(name_present(parent_path / *t.backup_leaf));
    if (present) {
      // A backup leaf that is present but has no recorded identity cannot be told from a
      // stranger's file at that name, so it is not used.
      if (!t.backup_identity) return fail(rollback_corrupt("Windows backup identity metadata is incomplete"));
      backup = ZORVIK_TRY(open_recorded_object(parent_path, *t.backup_leaf, *t.backup_identity));
    }
  }

  // Everything found under the three names is compared with the record before the first
  // publication or rename, so a mismatch returns with the files where they were.
  if (at_target) {
    auto checked = holds_recorded ? verify_pre_state(*at_target, target, s)
                                  : verify_new_object(*at_target, target, s, *target_identity);
    if (!checked) return checked;
  }
  if (backup) {
    ZORVIK_TRY(verify_pre_state(*backup, parent_path / *t.backup_leaf, s));
  }
  if (staging) {
    ZORVIK_TRY(verify_new_object(*staging, staging_path, s, *t.staging_identity));
  }

  // The new object goes back to the free staging name instead of being deleted at once, so its
  // content lasts until the original is in place. Example: stopped at `installed`, the target
  // holds the new file, staging is absent and the backup holds the original. The new file moves to
  // staging, the backup moves to the target, and staging is deleted last.
  if (holds_new && s.existed && !staging) {
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_displace_intent));
    ZORVIK_TRY(rename_by_parent_handle(*at_target, parent.folder, leaf, *t.staging_leaf));
    ZORVIK_TRY(flush_handle_tolerant(parent.folder, parent_path));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_displaced));
    // The handle follows the inode through the rename, so the deletion below acts on the object
    // verified above without opening the name again.
    staging = std::move(at_target);
    at_target.reset();
  } else if (holds_new && !s.existed) {
    // Nothing existed before the change, so there is no original to wait for and the created file
    // can be deleted directly.
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_remove_intent));
    ZORVIK_TRY(delete_by_fixed_handle(*at_target, parent.folder, leaf));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_removed));
    at_target.reset();
  }
  if (s.existed && !holds_recorded) {
    if (!backup) return fail(target_mismatch("original Windows backup is missing"));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_install_intent));
    // The original is renamed back, not copied: the target regains its old inode and so matches
    // `original_identity` when `snapshot_restore` checks it afterwards.
    ZORVIK_TRY(rename_by_parent_handle(*backup, parent.folder, *t.backup_leaf, leaf));
    ZORVIK_TRY(flush_handle_tolerant(parent.folder, parent_path));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_installed));
    backup.reset();
  }
  // Either the file the interrupted change had staged or the new object moved aside above. It is
  // deleted only now, when the target is back in its recorded state.
  if (staging) {
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_remove_intent));
    ZORVIK_TRY(delete_by_fixed_handle(*staging, parent.folder, *t.staging_leaf));
    ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::restore_removed));
  }
  return clear_transaction(directory, manifest, index);
}

// Brings one target's interrupted transaction to a clean end.
Result<void> recover_target(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  const RollbackSnapshot& s = manifest.targets[index];
  // No transaction, one that has not begun and one that has been cleaned up all leave nothing to
  // settle for this target.
  if (!s.windows_transaction || s.windows_transaction->subphase == Subphase::none ||
      s.windows_transaction->subphase == Subphase::cleanup) {
    return {};
  }
  // A copy, because `s` refers into the manifest whose transaction the following steps replace or
  // clear.
  const WindowsTransactionState t = *s.windows_transaction;
  auto parent = ZORVIK_TRY(
      recorded_parent(s, "Windows target has no parent", "Windows recovery parent differs from authorized FileIdInfo"));
  const fs::path target(s.target);
  const fs::path parent_path = target.parent_path();
  const std::string leaf = target.filename().string();
  // A path ending in a slash has an empty filename: "/a/b/" has the parent "/a/b" and no leaf,
  // which would leave the renames without a name to act on.
  if (leaf.empty()) return fail(rollback_corrupt("Windows target has no leaf"));
  if (!t.staging_leaf) return fail(rollback_corrupt("Windows transaction has no staging leaf"));
  // In these four steps only the staging file was involved and the target was not yet touched, so
  // removing that file is enough in either direction. From `staged` on, the target may have been
  // displaced, and the direction decides how to go on.
  switch (t.subphase) {
    case Subphase::staging_intent:
    case Subphase::staging_created:
    case Subphase::staging_remove_intent:
    case Subphase::staging_removed:
      return remove_interrupted_staging(directory, manifest, index, t, parent, parent_path);
    default:
      break;
  }
  // An interrupted restore is judged by its own recorded states, while an interrupted change is
  // undone. An unset direction compares unequal to `rollback` and so takes the second way.
  if (t.direction == Direction::rollback) return restore_deleted_file_rollback(directory, manifest, index);
  return undo_forward(directory, manifest, index, t, parent, parent_path, leaf);
}

// "staging_intent" as "StagingIntent": how the move recovery's refusal names a subphase.
std::string subphase_camel(Subphase subphase) {
  std::string out;
  bool upper = true;
  for (const char c : subphase_text(subphase)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The step names consist of lowercase ASCII letters and underscores, so the fixed offset
    // between the cases is enough: "restore_displaced" becomes "RestoreDisplaced".
    out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// The names of a move: S the source, T the destination, B the backup leaf beside T, each parent
// opened and proved to be the recorded one.
struct MoveNames {
  AuthorizedParent source_parent;
  AuthorizedParent target_parent;
  fs::path source;
  fs::path target;
  std::string source_leaf;
  std::string target_leaf;
};

// Target 0 is the move's source and target 1 its destination. Both are indexed without a check
// here; `apply_files_rollback` refuses a move record with fewer than two targets before it takes a
// path that leads to this function.
Result<MoveNames> move_names(const RollbackManifest& manifest, std::string_view changed) {
  const RollbackSnapshot& from = manifest.targets[0];
  const RollbackSnapshot& to = manifest.targets[1];
  auto source_parent = ZORVIK_TRY(recorded_parent(from, "move source has no parent", changed));
  auto target_parent = ZORVIK_TRY(recorded_parent(to, "move target has no parent", changed));
  const fs::path source(from.target);
  const fs::path target(to.target);
  return MoveNames{std::move(source_parent),   std::move(target_parent),  source, target,
                   source.filename().string(), target.filename().string()};
}

// The committed move undone: the moved file back under the source name, the destination's old
// file back from the backup leaf. Each run decides from the names on disk, so a run cut short at
// any point resumes.
Result<RollbackRestoreOutcome> committed_move_rollback(const OpenedRollbackReference& opened,
                                                       RollbackManifest& manifest) {
  const fs::path& directory = opened.directory;
  // A move keeps its single transaction on the destination, target 1. In it `installed_state`
  // describes the moved file and `displaced_state` the destination's old file; both are needed to
  // prove the objects before they change places.
  if (!manifest.targets[1].windows_transaction) {
    return fail(rollback_corrupt("committed Windows move has no transaction identity state"));
  }
  WindowsTransactionState t = *manifest.targets[1].windows_transaction;
  if (!t.installed_state) return fail(rollback_corrupt("committed move source state is missing"));
  if (!t.displaced_state) return fail(rollback_corrupt("committed move target state is missing"));
  const WindowsPersistedObjectState installed = *t.installed_state;
  const WindowsPersistedObjectState displaced = *t.displaced_state;
  // The direction tells a later run which undo was under way: in phase `restoring`,
  // `apply_files_rollback` comes back here only if the transaction says `rollback`, and otherwise
  // treats the record as a move interrupted before its commit.
  t.direction = Direction::rollback;
  auto names = ZORVIK_TRY(move_names(manifest, "Windows move parent changed before rollback"));
  if (!t.backup_leaf) return fail(rollback_corrupt("committed move backup leaf is missing"));
  const std::string backup_leaf = *t.backup_leaf;
  const fs::path backup_path = names.target.parent_path() / backup_leaf;
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, 1, t, subphase); };
  auto s_present = ZORVIK_TRY(name_present(names.source));
  auto t_present = ZORVIK_TRY(name_present(names.target));
  auto b_present = ZORVIK_TRY(name_present(backup_path));
  const auto open_backup = [&]() -> Result<FileHandle> {
    auto file = ZORVIK_TRY(open_recorded_object(names.target.parent_path(), backup_leaf, displaced.identity));
    ZORVIK_TRY(verify_persisted_object(file, backup_path, displaced));
    return file;
  };

  std::optional<FileHandle> backup;
  // Source, target and backup names together tell how far the undo got. Absent, present, present
  // is the finished move: both renames are still to be undone. Present, absent, present means the
  // moved file is back and only the backup remains. Present, present, absent means both are back
  // and only the final checks are left. Other combinations are refused.
  if (!s_present && t_present && b_present) {
    auto moved = ZORVIK_TRY(open_mutation_handle(names.target));
    ZORVIK_TRY(verify_object_allowing_tunnel(moved, names.target, installed));
    auto found = ZORVIK_TRY(open_backup());
    backup = std::move(found);
    // This publication puts the rollback direction in the record before the phase leaves
    // `committed`. If the phase were written first, a run stopped between the two writes would
    // leave `restoring` without that direction, and the next one would take the record for an
    // interrupted move.
    ZORVIK_TRY(publish(Subphase::restore_displace_intent));
    manifest.phase = RollbackPhase::restoring;
    ZORVIK_TRY(write_rollback_manifest(directory, manifest));
    if (auto renamed = rename_by_parent_handle(moved, names.target_parent.folder, names.target_leaf,
                                               names.source_parent.folder, names.source_leaf);
        !renamed) {
      return fail(rename_failed(names.source, renamed.error()));
    }
    // Done before restore_displaced is published, so that this step stands for the file being back
    // under its name with its recorded times and bits.
    ZORVIK_TRY(restore_basic_info_checked(moved, names.source, installed.basic_info));
    ZORVIK_TRY(flush_handle_tolerant(names.source_parent.folder, names.source.parent_path()));
    ZORVIK_TRY(publish(Subphase::restore_displaced));
    ZORVIK_TRY(publish(Subphase::restore_install_intent));
  } else if (s_present && !t_present && b_present) {
    auto at_source = ZORVIK_TRY(open_mutation_handle(names.source));
    ZORVIK_TRY(verify_persisted_object(at_source, names.source, installed));
    auto found = ZORVIK_TRY(open_backup());
    backup = std::move(found);
    ZORVIK_TRY(publish(Subphase::restore_install_intent));
  } else if (!(s_present && t_present && !b_present)) {
    return fail(target_mismatch("committed move rollback found an unsupported namespace layout"));
  }
  // Common to the first two layouts: the target name is free by now and the verified backup takes
  // it. In the third layout no backup was opened and this block is skipped.
  if (backup) {
    if (auto renamed = rename_by_parent_handle(*backup, names.target_parent.folder, backup_leaf, names.target_leaf);
        !renamed) {
      return fail(rename_failed(names.target, renamed.error()));
    }
    ZORVIK_TRY(restore_basic_info_checked(*backup, names.target, displaced.basic_info));
    ZORVIK_TRY(flush_handle_tolerant(names.target_parent.folder, names.target.parent_path()));
    ZORVIK_TRY(publish(Subphase::restore_installed));
    backup.reset();
  }

  // Both names are opened again and compared whichever branch ran, so the record becomes
  // `restored` on what the disk holds and not merely because the renames reported success.
  auto at_source = ZORVIK_TRY(open_mutation_handle(names.source));
  auto at_target = ZORVIK_TRY(open_mutation_handle(names.target));
  ZORVIK_TRY(verify_persisted_object(at_source, names.source, installed));
  ZORVIK_TRY(verify_object_allowing_tunnel(at_target, names.target, displaced));
  ZORVIK_TRY(publish(Subphase::cleanup));
  manifest.phase = RollbackPhase::restored;
  ZORVIK_TRY(write_rollback_manifest(directory, manifest));
  RollbackRestoreOutcome outcome{opened.reference, {}, true};
  for (const RollbackSnapshot& s : manifest.targets) outcome.targets.push_back(s.target);
  return outcome;
}

// A move cut short before its commit, taken back to the state before it: what each of the three
// names holds, with the last published subphase, decides which renames are still to be undone.
// Ends with the transaction cleared; the snapshot restore then finds both targets as they were.
Result<void> interrupted_move_recovery(const fs::path& directory, RollbackManifest& manifest) {
  // Copies, so that the identities used for the decisions stay fixed while the steps are published
  // into the manifest.
  const RollbackSnapshot from = manifest.targets[0];
  const RollbackSnapshot to = manifest.targets[1];
  if (!to.windows_transaction || to.windows_transaction->subphase == Subphase::none ||
      to.windows_transaction->subphase == Subphase::cleanup) {
    return {};
  }
  WindowsTransactionState t = *to.windows_transaction;
  auto names = ZORVIK_TRY(move_names(manifest, "Windows move recovery parent identity changed"));
  if (!t.backup_leaf) return fail(rollback_corrupt("Windows move backup leaf is missing"));
  if (!t.backup_identity) return fail(rollback_corrupt("Windows move backup identity is missing"));
  // The store's checks guarantee these for a move's transaction; a record without them is refused
  // before anything moves.
  if (!from.original_identity || !to.original_identity || !t.installed_state || !t.displaced_state) {
    return fail(rollback_corrupt("Windows move recovery state is incomplete"));
  }
  const WindowsPersistedObjectState installed = *t.installed_state;
  const WindowsPersistedObjectState displaced = *t.displaced_state;
  const std::string backup_leaf = *t.backup_leaf;
  const fs::path backup_path = names.target.parent_path() / backup_leaf;
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, 1, t, subphase); };

  std::optional<FileHandle> at_source;
  auto s_present = ZORVIK_TRY(name_present(names.source));
  if (s_present) {
    auto file =
        ZORVIK_TRY(open_recorded_object(names.source.parent_path(), names.source_leaf, *from.original_identity));
    at_source = std::move(file);
  }
  std::optional<FileHandle> at_target;
  // Three answers: empty when the target name is absent, false when it holds the destination's own
  // old file, true when it holds the moved file. Comparing it with a bool below is false for the
  // empty case, so an absent target matches neither.
  std::optional<bool> target_holds_moved;
  auto t_present = ZORVIK_TRY(name_present(names.target));
  if (t_present) {
    auto file = ZORVIK_TRY(open_mutation_handle(names.target));
    auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(names.target)));
    if (identity == *to.original_identity) {
      ZORVIK_TRY(verify_object_allowing_tunnel(file, names.target, displaced));
      target_holds_moved = false;
    } else if (t.installed_identity && identity == *t.installed_identity) {
      ZORVIK_TRY(verify_object_allowing_tunnel(file, names.target, installed));
      target_holds_moved = true;
    } else {
      return fail(target_mismatch("unknown object occupies Windows move recovery target"));
    }
    at_target = std::move(file);
  }
  std::optional<FileHandle> backup;
  auto b_present = ZORVIK_TRY(name_present(backup_path));
  if (b_present) {
    // Opened by identity only at this point; the branches that put the backup back compare it with
    // `displaced` first.
    backup = ZORVIK_TRY(open_recorded_object(names.target.parent_path(), backup_leaf, *t.backup_identity));
  }

  // The step as it was read from the record. `publish` advances `t.subphase`, while the layout has
  // to be judged, and reported, by the step at which the earlier run stopped.
  const Subphase sub = t.subphase;
  const auto among = [sub](std::initializer_list<Subphase> set) {
    return std::find(set.begin(), set.end(), sub) != set.end();
  };
  // The undo's last rename, shared by two layouts. It needs `backup` to be open and verified and
  // the target name to be free.
  const auto put_backup_back = [&]() -> Result<void> {
    if (auto published = publish(Subphase::restore_install_intent); !published) return published;
    if (auto renamed = rename_by_parent_handle(*backup, names.target_parent.folder, backup_leaf, names.target_leaf);
        !renamed) {
      return fail(rename_failed(names.target, renamed.error()));
    }
    ZORVIK_TRY(restore_basic_info_checked(*backup, names.target, displaced.basic_info));
    ZORVIK_TRY(flush_handle_tolerant(names.target_parent.folder, names.target.parent_path()));
    return publish(Subphase::restore_installed);
  };

  // Each layout is accepted only with the steps that can leave it. An intent can belong to two
  // layouts, as the run may have stopped just before or just after the rename it announces: with
  // displace_intent, the old file is either still at the target, as here, or already at the backup
  // leaf, as in the next branch.
  if (at_source && target_holds_moved == false && !backup &&
      among({Subphase::staged, Subphase::displace_intent, Subphase::restore_install_intent,
             Subphase::restore_installed})) {
    // Nothing was moved, or everything was moved back.
    ZORVIK_TRY(verify_persisted_object(*at_source, names.source, installed));
  } else if (at_source && !at_target && backup &&
             among({Subphase::displace_intent, Subphase::displaced, Subphase::install_intent,
                    Subphase::restore_displace_intent, Subphase::restore_displaced,
                    Subphase::restore_install_intent})) {
    // The destination's old file is at the backup leaf and the source name holds the moved file,
    // because it never left or has already come back. Only the backup's rename is left to undo.
    ZORVIK_TRY(verify_persisted_object(*at_source, names.source, installed));
    ZORVIK_TRY(verify_persisted_object(*backup, backup_path, displaced));
    ZORVIK_TRY(put_backup_back());
  } else if (!at_source && target_holds_moved == true && backup &&
             among({Subphase::install_intent, Subphase::installed, Subphase::restore_displace_intent})) {
    // Both renames took place and are undone in reverse order: the moved file must leave the
    // target name before the old file can return to it. The object at the target was already
    // verified when its identity was recognized.
    ZORVIK_TRY(verify_persisted_object(*backup, backup_path, displaced));
    if (auto published = publish(Subphase::restore_displace_intent); !published) return published;
    if (auto renamed = rename_by_parent_handle(*at_target, names.target_parent.folder, names.target_leaf,
                                               names.source_parent.folder, names.source_leaf);
        !renamed) {
      return fail(rename_failed(names.source, renamed.error()));
    }
    ZORVIK_TRY(restore_basic_info_checked(*at_target, names.source, installed.basic_info));
    ZORVIK_TRY(flush_handle_tolerant(names.source_parent.folder, names.source.parent_path()));
    if (auto published = publish(Subphase::restore_displaced); !published) return published;
    ZORVIK_TRY(put_backup_back());
  } else {
    // The layout reads as source present, what the target holds, backup present. With only the
    // source there and the step `installed`, the message ends in "layout (true, None, false)
    // invalid for Installed".
    const std::string t_text = !at_target ? "None" : (*target_holds_moved ? "Some(true)" : "Some(false)");
    return fail(target_mismatch("Windows move recovery found layout (" + std::string(at_source ? "true" : "false") +
                                ", " + t_text + ", " + (backup ? "true" : "false") + ") invalid for " +
                                subphase_camel(sub)));
  }
  // The transaction belongs to the destination, so clearing target 1 ends it for the whole move.
  return clear_transaction(directory, manifest, 1);
}

// A displaced object of this run's restore, waiting for the cleanup pass.
struct PendingCleanup {
  std::size_t index = 0;
  // Kept open from the overwrite until the cleanup pass, which goes on with the same objects.
  OverwriteHandles handles;
};

Result<RollbackRestoreOutcome> snapshot_restore(const OpenedRollbackReference& opened, RollbackManifest& manifest,
                                                const foundation::SensitiveLocations& locations) {
  // An undone move's transaction describes the moved file, which the undo took away again: its
  // targets in their pre-state are checked against the record of each.
  const bool undone_move = manifest.operation == RollbackOperation::move_overwrite;
  const fs::path& directory = opened.directory;
  RollbackRestoreOutcome outcome{opened.reference, {}, false};
  for (const RollbackSnapshot& s : manifest.targets) outcome.targets.push_back(s.target);

  // Every target is classified before anything changes.
  std::vector<std::optional<std::string>> current(manifest.targets.size());
  // Each target's digest with its stamp, for the displacement's check to take while nothing has
  // written the target since.
  std::vector<std::optional<StampedDigest>> stamped(manifest.targets.size());
  // The checked pre-state bytes of the targets to put back are kept for the restore pass while
  // together they fit in what one write holds in memory: the snapshot file is then read and
  // hashed once, and the bytes written are those checked. A target past that budget has its
  // snapshot checked here and is copied from the file later, hashed again as it is written.
  std::vector<std::optional<std::string>> checked_bytes(manifest.targets.size());
  std::uint64_t kept_bytes = 0;
  bool any_to_restore = false;
  for (std::size_t i = 0; i < manifest.targets.size(); ++i) {
    const RollbackSnapshot& s = manifest.targets[i];
    const fs::path target(s.target);
    stamped[i] = ZORVIK_TRY(rollback_content_digest_stamped(target, &locations));
    if (stamped[i]) current[i] = stamped[i]->sha256;
    // Equal optionals include two empty ones: a target that did not exist before and does not
    // exist now needs nothing. Equal content is not the whole check, though; the second pass still
    // compares the identity and metadata of such files.
    if (current[i] == s.content_sha256) continue;
    // Access is compared only where there is both a current file and a recorded one.
    if (current[i] && s.existed) {
      ZORVIK_TRY(verify_dacl_prestate(target, s));
    }
    // Here too, two empty values are equal: a change that deleted the file has no hash for its
    // result, which fits an absent target. Any other content belongs to neither state. This loop
    // does not write to the targets, so one unexpected file refuses the restore before any of them
    // is overwritten.
    if (current[i] != s.post_effect_sha256) {
      return fail(target_mismatch(s.target + " does not match either the snapshotted or committed state"));
    }
    // A target that does not fit is passed over without closing the budget to later ones. With a
    // budget of 10 and targets of 6, 5 and 4 bytes, the first and third are kept (6 + 4 = 10),
    // while the second (6 + 5 = 11) is only verified on disk.
    if (s.existed && kept_bytes + s.bytes <= kMaxTargetBytes) {
      checked_bytes[i] = ZORVIK_TRY(read_verified_snapshot(directory, s));
      kept_bytes += checked_bytes[i]->size();
    } else if (s.existed) {
      ZORVIK_TRY(verify_snapshot_file(directory, s));
    }
    any_to_restore = true;
  }
  // The snapshot restore's publications: every change it makes to the disk is announced by an
  // intent published with its folder flushed (staging_intent, staging_created, displace_intent,
  // install_intent, restore_remove_intent, cleanup_intent), and restored, the last, is flushed
  // before the restore answers. The others (restoring, the overwrite's staged, displaced and
  // installed, restore_removed and cleanup) record what is already so and are followed by one of
  // those, which makes them durable with it (see `FolderFlush`).
  if (any_to_restore) {
    // Skipped when every target is already in its recorded state, so such a run goes from the old
    // phase to `restored` without passing through `restoring`.
    manifest.phase = RollbackPhase::restoring;
    ZORVIK_TRY(write_rollback_manifest(directory, manifest, FolderFlush::with_next));
  }

  std::vector<PendingCleanup> cleanups;
  for (std::size_t i = 0; i < manifest.targets.size(); ++i) {
    // A copy: the overwrite records a new transaction for this target in the manifest, while the
    // comparisons below need the entry as it stood before.
    const RollbackSnapshot s = manifest.targets[i];
    const fs::path target(s.target);
    if (current[i] == s.content_sha256) {
      if (!s.existed) continue;
      auto file = ZORVIK_TRY(open_mutation_handle(target));
      const auto& t = s.windows_transaction;
      // A target put back by an earlier restore has the recorded content in a new inode, so a
      // comparison with `original_identity` would refuse it. The state that restore recorded as
      // installed is used instead. Without such a transaction the file must still be the original.
      if (!undone_move && t && t->direction == Direction::rollback && t->installed_state) {
        ZORVIK_TRY(verify_persisted_object(file, target, *t->installed_state));
      } else if (auto same = verify_pre_state(file, target, s); !same) {
        return fail(same.error());
      }
      continue;
    }
    if (s.existed) {
      if (!s.content_sha256) return fail(rollback_corrupt("restore pre-state hash is missing"));
      // The checked bytes from memory, or the snapshot file's copied and hashed as it is written
      // (compared with the recorded digest before anything is displaced).
      std::optional<FileHandle> saved;
      OverwriteContent content{{}, nullptr, *s.content_sha256, stamped[i] ? &*stamped[i] : nullptr};
      if (checked_bytes[i]) {
        content.bytes = *checked_bytes[i];
      } else {
        saved = ZORVIK_TRY(open_snapshot_file(directory, s));
        content.source = &*saved;
      }
      auto handles =
          ZORVIK_TRY(transactional_overwrite(directory, manifest, i, content, &locations, FolderFlush::with_next));
      // Freed only now, because `content` was built from these bytes for the overwrite.
      checked_bytes[i].reset();
      // Read from the manifest and not from `s`, which still holds the transaction from before the
      // overwrite.
      const auto& t = manifest.targets[i].windows_transaction;
      if (!t || !t->installed_identity) return fail(rollback_corrupt("restore installed identity is missing"));
      ZORVIK_TRY(verify_installed_object(handles, *t->installed_identity, *s.content_sha256, recorded_streams(s),
                                         s.basic_info, recorded_dacl(s)));
      // The displaced file is not cleaned up yet. Cleanup waits until the loop has dealt with all
      // targets, so a failure on a later one returns before the cleanup pass has begun.
      cleanups.push_back(PendingCleanup{i, std::move(handles)});
    } else {
      auto present = ZORVIK_TRY(name_present(target));
      // The target did not exist before the change, so restoring it means removing the file the
      // change created. If the name has disappeared since the classification, there is nothing
      // left to delete.
      if (present) {
        if (!s.windows_transaction)
          return fail(rollback_corrupt("Windows create rollback has no installed FileIdInfo"));
        WindowsTransactionState t = *s.windows_transaction;
        if (!t.installed_state) return fail(rollback_corrupt("Windows create rollback installed state is missing"));
        auto parent = ZORVIK_TRY(recorded_parent(s, "Windows target has no parent",
                                                 "Windows recovery parent differs from authorized FileIdInfo"));
        auto file = ZORVIK_TRY(open_mutation_handle(target));
        // Deletion is allowed only for the exact object recorded as installed; a file with the
        // same content but another identity is not the one the change created.
        ZORVIK_TRY(verify_persisted_object(file, target, *t.installed_state));
        t.direction = Direction::rollback;
        ZORVIK_TRY(publish_step(directory, manifest, i, t, Subphase::restore_remove_intent));
        ZORVIK_TRY(delete_by_fixed_handle(file, parent.folder, target.filename().string()));
        // The folder is flushed between the deletion and the publication, so that the record does
        // not run ahead of the disk.
        ZORVIK_TRY(flush_handle_tolerant(parent.folder, target.parent_path()));
        ZORVIK_TRY(publish_step(directory, manifest, i, t, Subphase::restore_removed, FolderFlush::with_next));
      }
    }
    outcome.restored = true;
  }

  for (PendingCleanup& pending : cleanups) {
    ZORVIK_TRY(cleanup_displaced_object(directory, manifest, pending.index, pending.handles, FolderFlush::with_next));
  }
  manifest.phase = RollbackPhase::restored;
  ZORVIK_TRY(write_rollback_manifest(directory, manifest));
  return outcome;
}

// Whether a target's transaction still has a displaced object to clear away.
bool cleanup_pending(const WindowsTransactionState& t) {
  // `installed` means the cleanup had not begun. With `cleanup_intent` the deletion may or may not
  // have taken place, so the backup name has to be looked at again.
  return t.subphase == Subphase::installed || t.subphase == Subphase::cleanup_intent;
}

}  // namespace

// Continues a restore that was cut short, in one of three forms: one that replaces a file the
// change left, one that puts back a file the change deleted, and one that removes a file the
// change created. In the first two `installed_state` describes the restored file, in the third the
// created one. What each name holds, not the last subphase, decides the next step, so a run can be
// repeated after stopping anywhere.
Result<void> restore_deleted_file_rollback(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  const RollbackSnapshot s = manifest.targets[index];
  if (!s.windows_transaction) return fail(rollback_corrupt("rollback installed state is missing"));
  WindowsTransactionState t = *s.windows_transaction;
  auto parent = ZORVIK_TRY(
      recorded_parent(s, "Windows rollback target has no parent", "Windows rollback recovery parent identity changed"));
  if (!t.installed_state) return fail(rollback_corrupt("rollback installed state is missing"));
  const WindowsPersistedObjectState installed = *t.installed_state;
  const fs::path target(s.target);
  const fs::path parent_path = target.parent_path();
  const std::string leaf = target.filename().string();
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, index, t, subphase); };
  // Guards the publications that follow: a transaction missing from the manifest by then is
  // reported as corruption instead of being written anew from the local copy.
  const auto still_there = [&](std::string_view message) -> Result<void> {
    if (!manifest.targets[index].windows_transaction) return fail(rollback_corrupt(message));
    return {};
  };
  auto target_present = ZORVIK_TRY(name_present(target));

  // A recorded result hash means that the change left a file, which the restore had to move aside;
  // a recorded displaced state says the same directly. Either one selects this form, and the
  // displaced state is then required.
  if (s.existed && (s.post_effect_sha256 || t.rollback_displaced_state)) {
    if (!t.rollback_displaced_state) return fail(rollback_corrupt("rollback displaced state is missing"));
    if (!t.staging_leaf) return fail(rollback_corrupt("rollback staging leaf is missing"));
    if (!t.backup_leaf) return fail(rollback_corrupt("rollback backup leaf is missing"));
    const WindowsPersistedObjectState displaced = *t.rollback_displaced_state;
    std::optional<FileHandle> at_target;
    bool holds_installed = false;
    if (target_present) {
      auto file = ZORVIK_TRY(open_mutation_handle(target));
      auto identity = ZORVIK_TRY(read_file_id_info(file, display_path(target)));
      // Two objects are legitimate at the target: the restored file, if the install rename took
      // place, or the file being replaced, if it was not yet moved aside. `holds_installed` tells
      // them apart and means something only when `at_target` is set.
      if (identity == installed.identity) {
        holds_installed = true;
        ZORVIK_TRY(verify_persisted_object(file, target, installed));
      } else if (identity == displaced.identity) {
        ZORVIK_TRY(verify_persisted_object(file, target, displaced));
      } else {
        return fail(target_mismatch("unknown object occupies rollback recovery target"));
      }
      at_target = std::move(file);
    }
    const fs::path backup_path = parent_path / *t.backup_leaf;
    // The leaves are checked crosswise: staging may hold only the restored file before its
    // install, and the backup leaf only the file that was replaced.
    auto staging_found = ZORVIK_TRY(open_persisted_if_present(parent_path, *t.staging_leaf, installed));
    std::optional<FileHandle> staging = std::move(staging_found);
    auto backup_found = ZORVIK_TRY(open_persisted_if_present(parent_path, *t.backup_leaf, displaced));
    std::optional<FileHandle> backup = std::move(backup_found);
    // Removes the replaced file once the restored one is in place. The object is verified again
    // immediately before the intent is published, and the folder is flushed before `cleanup` is.
    const auto clean_backup = [&]() -> Result<void> {
      ZORVIK_TRY(verify_persisted_object(*backup, backup_path, displaced));
      ZORVIK_TRY(still_there("rollback recovery transaction state disappeared before cleanup"));
      if (auto published = publish(Subphase::cleanup_intent); !published) return published;
      ZORVIK_TRY(delete_by_fixed_handle(*backup, parent.folder, *t.backup_leaf));
      backup.reset();
      ZORVIK_TRY(flush_handle_tolerant(parent.folder, parent_path));
      ZORVIK_TRY(still_there("rollback recovery transaction state disappeared after cleanup"));
      return publish(Subphase::cleanup);
    };
    // Stopped between the two renames: the replaced file is at the backup leaf, the restored one
    // still at staging and the target name is free. The restore is carried forward, as its content
    // is already staged and verified.
    if (!at_target && staging && backup) {
      if (auto published = publish(Subphase::restore_install_intent); !published) return published;
      ZORVIK_TRY(rename_by_parent_handle(*staging, parent.folder, *t.staging_leaf, leaf));
      auto owns = ZORVIK_TRY(open_identified_file(*staging, target, false));
      // After the rename, the target name must lead to the object behind this handle; if it does
      // not, the file is not recorded as installed and the backup is kept.
      if (!owns) return fail(tool_error_new("path_changed", "rollback install handle does not own the target name"));
      ZORVIK_TRY(verify_persisted_object(*staging, target, installed));
      t.installed_identity = installed.identity;
      if (auto published = publish(Subphase::restore_installed); !published) return published;
      return clean_backup();
    }
    // The replaced file was never moved aside, so the restore had not touched the target. Its
    // staged file is dropped, and the `snapshot_restore` that follows begins the overwrite afresh.
    if (at_target && !holds_installed && staging && !backup) {
      if (auto published = publish(Subphase::restore_remove_intent); !published) return published;
      ZORVIK_TRY(delete_by_fixed_handle(*staging, parent.folder, *t.staging_leaf));
      return publish(Subphase::restore_removed);
    }
    // The staged file is already gone and the target untouched, so nothing of the earlier attempt
    // is left to settle.
    if (at_target && !holds_installed && !staging && !backup) return {};
    // The install took place but was not recorded yet: the name holds the checked installed
    // object, and the record says so before it moves on to cleanup.
    if (at_target && holds_installed) t.installed_identity = installed.identity;
    // The backup was already deleted or is not there to delete, so only the completion has to be
    // recorded.
    if (at_target && holds_installed && !staging && !backup) return publish(Subphase::cleanup);
    if (at_target && holds_installed && !staging && backup) return clean_backup();
    return fail(target_mismatch("rollback recovery found an unsupported namespace layout"));
  }

  // The change deleted the file, so putting it back replaces nothing. A backup leaf or identity
  // would contradict that, and the record is refused before any name is touched.
  if (s.existed) {
    if (!t.staging_leaf) return fail(rollback_corrupt("deleted-file rollback staging leaf is missing"));
    if (t.backup_leaf || t.backup_identity) {
      return fail(rollback_corrupt("deleted-file rollback unexpectedly records a displaced object"));
    }
    std::optional<FileHandle> at_target;
    if (target_present) {
      auto file = ZORVIK_TRY(open_mutation_handle(target));
      ZORVIK_TRY(verify_persisted_object(file, target, installed));
      at_target = std::move(file);
    }
    auto staging_found = ZORVIK_TRY(open_persisted_if_present(parent_path, *t.staging_leaf, installed));
    std::optional<FileHandle> staging = std::move(staging_found);
    const auto finish = [&]() -> Result<void> {
      ZORVIK_TRY(still_there("deleted-file rollback state disappeared before cleanup"));
      return publish(Subphase::cleanup);
    };
    // The staged file was not renamed yet, so the target name is free and the install is carried
    // out now.
    if (!at_target && staging) {
      if (auto published = publish(Subphase::restore_install_intent); !published) return published;
      ZORVIK_TRY(rename_by_parent_handle(*staging, parent.folder, *t.staging_leaf, leaf));
      ZORVIK_TRY(restore_basic_info_checked(*staging, target, installed.basic_info));
      auto owns = ZORVIK_TRY(open_identified_file(*staging, target, false));
      if (!owns) {
        return fail(
            tool_error_new("path_changed", "deleted-file rollback install handle does not own the target name"));
      }
      ZORVIK_TRY(verify_persisted_object(*staging, target, installed));
      ZORVIK_TRY(still_there("deleted-file rollback state disappeared after install"));
      t.installed_identity = installed.identity;
      if (auto published = publish(Subphase::restore_installed); !published) return published;
      return finish();
    }
    // The rename had already happened and the file at the target has been verified, so recording
    // the cleanup is all that remains.
    if (at_target && !staging) return finish();
    return fail(target_mismatch("deleted-file rollback found an unsupported target/staging layout"));
  }

  // The target did not exist before the change. If the name is free, the created file was already
  // removed and there is nothing to do; otherwise it must match the recorded created file before
  // it is deleted.
  if (!target_present) return {};
  auto file = ZORVIK_TRY(open_mutation_handle(target));
  ZORVIK_TRY(verify_persisted_object(file, target, installed));
  if (auto published = publish(Subphase::restore_remove_intent); !published) return published;
  ZORVIK_TRY(delete_by_fixed_handle(file, parent.folder, leaf));
  return publish(Subphase::restore_removed);
}

Result<RollbackRestoreOutcome> apply_files_rollback(const OpenedRollbackReference& opened,
                                                    const RollbackScopeEnvelope& scope,
                                                    const foundation::SensitiveLocations* given) {
  // Compared before the manifest is read again or a file is touched, so a reference used with
  // another scope than its own changes nothing.
  if (rollback_scope_digest(scope) != opened.scope_sha256) {
    return fail(tool_error_new("rollback_contract_mismatch", "rollback scope does not match the host-issued contract"));
  }
  // Worked out once for the whole restore (or taken from the caller's operation): every check
  // compares against the same locations.
  std::optional<foundation::SensitiveLocations> worked_out;
  const foundation::SensitiveLocations& locations = given_or_current_locations(given, worked_out);
  // The decisions below rest on the record as it stands now, not on what was read when the
  // reference was opened.
  auto manifest = reload_rollback_manifest(opened, &locations);
  if (!manifest) return fail(manifest.error());
  const RollbackPhase phase = manifest->phase;
  if (manifest->operation == RollbackOperation::move_overwrite) {
    // The two-target functions are not reached in phases `snapshotted` and `restored`; these go
    // straight to `snapshot_restore`, which takes any number of targets, so a shorter record is
    // accepted there.
    if (manifest->targets.size() < 2 && phase != RollbackPhase::snapshotted && phase != RollbackPhase::restored) {
      return fail(rollback_corrupt("move rollback record has fewer than two targets"));
    }
    std::optional<WindowsTransactionState> t;
    if (manifest->targets.size() >= 2) t = manifest->targets[1].windows_transaction;
    // `restoring` alone is ambiguous for a move. With the rollback direction it is the undo of a
    // committed move cut short and resumes there; without it, the move itself had been interrupted
    // and is taken back by the branch below.
    if (phase == RollbackPhase::committed ||
        (phase == RollbackPhase::restoring && t && t->direction == Direction::rollback)) {
      return committed_move_rollback(opened, *manifest);
    }
    if (phase == RollbackPhase::prepared || phase == RollbackPhase::applying || phase == RollbackPhase::restoring) {
      ZORVIK_TRY(interrupted_move_recovery(opened.directory, *manifest));
      // The recovery has changed the names and cleared the transaction, so the record is loaded
      // again before the snapshot restore classifies the targets.
      manifest = reload_rollback_manifest(opened, &locations);
      if (!manifest) return fail(manifest.error());
    }
    return snapshot_restore(opened, *manifest, locations);
  }
  if (phase == RollbackPhase::prepared || phase == RollbackPhase::applying || phase == RollbackPhase::restoring) {
    // Each target has a transaction of its own and is settled separately. The first failure ends
    // the restore before `snapshot_restore` has begun.
    for (std::size_t i = 0; i < manifest->targets.size(); ++i) {
      ZORVIK_TRY(recover_target(opened.directory, *manifest, i));
    }
    manifest = reload_rollback_manifest(opened, &locations);
    if (!manifest) return fail(manifest.error());
  } else if (phase == RollbackPhase::committed) {
    // A committed change whose cleanup was cut short still has its previous file at the backup
    // leaf; the backward overwrite records a transaction of its own, so that leaf would be
    // forgotten. Clear it away first, as every start does.
    for (std::size_t i = 0; i < manifest->targets.size(); ++i) {
      ZORVIK_TRY(cleanup_committed_target(opened.directory, *manifest, i));
    }
  }
  return snapshot_restore(opened, *manifest, locations);
}

Result<RollbackRestoreOutcome> restore_rollback_locked(const OpenedRollbackReference& opened,
                                                       const RollbackScopeEnvelope& scope,
                                                       const foundation::SensitiveLocations* locations) {
  // The guard lives until the function returns, so the whole restore, from rereading the manifest
  // to its last write, runs under the lock.
  auto guard = ZORVIK_TRY(lock_rollback_mutation());
  return apply_files_rollback(opened, scope, locations);
}

Result<RollbackRestoreOutcome> restore_rollback_record(std::string_view reference, const RollbackScopeEnvelope& scope) {
  const auto locations = foundation::SensitiveLocations::current();
  // The phase is read from the manifest the opening validated; the restore reads it again under
  // the lock before it acts.
  RollbackManifest manifest;
  auto opened = ZORVIK_TRY(open_rollback_reference(reference, scope, &locations, &manifest));
  // This entry point finishes interrupted work only: a committed change is not undone here, and a
  // restored record is not restored twice. The outcome lists the targets with `restored` false.
  if (manifest.phase == RollbackPhase::committed || manifest.phase == RollbackPhase::restored) {
    RollbackRestoreOutcome unchanged{opened.reference, {}, false};
    for (const RollbackSnapshot& s : manifest.targets) unchanged.targets.push_back(s.target);
    return unchanged;
  }
  auto outcome = ZORVIK_TRY(restore_rollback_locked(opened, scope, &locations));
  auto restored = ZORVIK_TRY(reload_rollback_manifest(opened, &locations));
  // A restore that ended published restored with its folder flushed: the same text again would
  // make nothing more durable.
  if (restored.phase == RollbackPhase::restored) return outcome;
  restored.phase = RollbackPhase::restored;
  ZORVIK_TRY(write_rollback_manifest(opened.directory, restored));
  return outcome;
}

Result<void> cleanup_committed_target(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  if (index >= manifest.targets.size()) return fail(rollback_corrupt("missing Windows transaction target"));
  const RollbackSnapshot s = manifest.targets[index];
  if (!s.windows_transaction || !cleanup_pending(*s.windows_transaction)) return {};
  WindowsTransactionState t = *s.windows_transaction;
  // A change that displaced no file has no backup to delete, so the transaction is only marked as
  // cleaned up.
  if (!t.backup_leaf || !t.backup_identity) return publish_step(directory, manifest, index, t, Subphase::cleanup);
  // A run resumed at `cleanup_intent` publishes it once more without harm, since `cleanup_pending`
  // accepts that step and the backup name is examined afresh below.
  ZORVIK_TRY(publish_step(directory, manifest, index, t, Subphase::cleanup_intent));
  const fs::path target(s.target);
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail(rollback_corrupt("Windows target has no parent"));
  }
  const fs::path parent_path = target.parent_path();
  auto parent = ZORVIK_TRY(open_authorized_parent(parent_path));
  if (!s.parent_identity || *s.parent_identity != parent.identity) {
    return fail(tool_error_new("path_changed", "Windows backup parent identity changed during cleanup"));
  }
  auto present = ZORVIK_TRY(name_present(parent_path / *t.backup_leaf));
  // An earlier run deleted the backup but stopped before recording it, so only the completion is
  // missing.
  if (!present) return publish_step(directory, manifest, index, t, Subphase::cleanup);
  auto backup = ZORVIK_TRY(open_recorded_object(parent_path, *t.backup_leaf, *t.backup_identity));
  if (!t.displaced_state) return fail(rollback_corrupt("cleanup displaced state is missing"));
  // The record names the backup's identity twice. The two must agree before the file is deleted,
  // as otherwise it is unclear which object the displaced state describes.
  if (*t.backup_identity != t.displaced_state->identity) {
    return fail(rollback_corrupt("cleanup backup identity disagrees with displaced state"));
  }
  const fs::path backup_path = parent_path / *t.backup_leaf;
  ZORVIK_TRY(verify_persisted_object(backup, backup_path, *t.displaced_state));
  ZORVIK_TRY(delete_by_fixed_handle(backup, parent.folder, *t.backup_leaf));
  // The folder is flushed before `cleanup` is published: that step ends the interest in the backup
  // leaf, so a deletion lost afterwards would leave a file no later run looks for.
  ZORVIK_TRY(flush_handle_tolerant(parent.folder, parent_path));
  return publish_step(directory, manifest, index, t, Subphase::cleanup);
}

Result<void> map_evidence_compaction_result(std::error_code removal) {
  // An empty error code stands for a successful removal.
  if (!removal) return {};
  return fail(io_error("compact retained rollback evidence: " + platform::io_error_text(removal)));
}

}  // namespace zorvik::files
