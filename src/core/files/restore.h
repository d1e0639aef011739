// The restore of an undo record: the owner's files come back as they were before the change,
// whether the change failed, was cut short by the emergency stop, or its process died half way.
//
// A restore always begins from the published manifest, never from memory, so that it can finish
// work that an earlier run left half done. It has two stages:
// - Recovery of interrupted transactions (record phases prepared, applying and restoring): every
//   target whose overwrite, or whose earlier restore, stopped between two steps is brought to a
//   clean end by reading which of its three names (target, staging leaf, backup leaf) exist and
//   which object each holds, every object checked against the record before it is touched. An
//   interrupted change is undone; an interrupted restore is completed or abandoned so that the
//   snapshot restore can finish or repeat it.
// - The snapshot restore: every target is compared with its recorded pre-state and post-effect
//   state before anything changes (a target in neither, or a damaged snapshot file, stops the
//   restore with nothing changed); the ones in the post-effect state are put back through the
//   transactional overwrite running backwards, or removed when the change created them.
// Every step is announced in the manifest before it is taken and recorded after it, so a restore
// killed at any instant and run again still ends in the pre-state. Repeating a finished restore
// changes nothing and answers `restored` false.
//
// Also here: the start-up steps on finished records (the cleanup of a committed target's
// displaced object and the removal of expired evidence) and the restore of one record by its
// reference.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "core/files/manifest.h"
#include "core/files/rollback_reference.h"

namespace zorvik::files {

// Finished records are kept this long after their expiry.
inline constexpr std::uint64_t kRollbackEvidenceRetentionMs = 604'800'000;

struct RollbackRestoreOutcome {
  std::string reference;
  std::vector<std::string> targets;  // every target path, in manifest order
  bool restored = false;             // this run put at least one target back
};

// The restore of an opened record; the caller holds the rollback mutation lock.
// "rollback_contract_mismatch" "rollback scope does not match the host-issued contract" for
// another scope; "rollback_target_mismatch" "<path> does not match either the snapshotted or
// committed state"; "rollback_corrupt" for a record the restore cannot act on (among them a
// move record with fewer than two targets, and a target recorded as new whose recorded identity
// is found at its name). A move that replaced a file is undone by its own arms: a committed one
// whole (the moved file back under its name, the replaced file back from the backup leaf), an
// interrupted one back to before it, after which the snapshot restore checks both targets;
// "rollback_target_mismatch" "committed move rollback found an unsupported namespace layout" or
// "Windows move recovery found layout (S, T, B) invalid for <Subphase>" when the names hold what
// no step of the move leaves, and nothing moves.
// Errors of the steps pass through; a failure stops at once and leaves what was published.
// `locations` are the protected locations of the caller's operation, worked out here when none.
Result<RollbackRestoreOutcome> apply_files_rollback(const OpenedRollbackReference& opened,
                                                    const RollbackScopeEnvelope& scope,
                                                    const foundation::SensitiveLocations* locations = nullptr);

// `apply_files_rollback` under the rollback mutation lock; the lock's error touches nothing.
Result<RollbackRestoreOutcome> restore_rollback_locked(const OpenedRollbackReference& opened,
                                                       const RollbackScopeEnvelope& scope,
                                                       const foundation::SensitiveLocations* locations = nullptr);

// The start-up restore of one record: opened bound to `scope`; a committed or restored record
// is left alone (`restored` false); any other is restored under the lock and published as
// restored.
Result<RollbackRestoreOutcome> restore_rollback_record(std::string_view reference, const RollbackScopeEnvelope& scope);

// The recovery of one target's interrupted transaction in direction rollback (an interrupted
// restore): completes or abandons it and leaves the transaction in place. `manifest` is
// published in `directory` after every step.
Result<void> restore_deleted_file_rollback(const std::filesystem::path& directory, RollbackManifest& manifest,
                                           std::size_t index);

// For a target of a committed record: removes the displaced previous object its overwrite left
// at the backup leaf (checked against its recorded state first) and records cleanup.
// "rollback_corrupt" "Windows target has no parent" / "cleanup displaced state is missing" /
// "cleanup backup identity disagrees with displaced state"; "path_changed" "Windows backup parent
// identity changed during cleanup".
Result<void> cleanup_committed_target(const std::filesystem::path& directory, RollbackManifest& manifest,
                                      std::size_t index);

// The result of removing an expired record's folder: "io_error" "compact retained rollback
// evidence: <error>" when it failed.
Result<void> map_evidence_compaction_result(std::error_code removal);

}  // namespace zorvik::files
