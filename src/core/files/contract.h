// The rollback contract under which every mutating file tool writes: before the effect a
// contract is minted that snapshots every target into a new private undo record, and the effect
// is allowed only while that record still matches the contract. Then, for one mutation: check the
// contract, check that every target is still in its snapshotted state, arm the record with the
// expected result, make the change through the transactional overwrite, check it and commit.
//
// A record moves snapshotted (minted) → prepared (armed, right before the effect) → committed
// (effect checked) or restored (effect failed and undone at once). A contract arms at most one
// effect: once armed, every further check of it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "core/files/file_ops.h"
#include "core/files/manifest.h"
#include "core/files/rollback_reference.h"
#include "core/foundation/path_rules.h"

namespace zorvik::files {

// The host-issued contract of one undo record, held by the calling tool for one call and never
// stored: reference, record folder, scope digest, expiry and operation.
using RollbackContract = OpenedRollbackReference;

inline constexpr std::uint64_t kMaxTextSnapshotBytes = 1'048'576;
inline constexpr std::chrono::nanoseconds kMaxContractLifetime = std::chrono::hours(24);

// What a contracted write reports.
struct ContractedWriteOutcome {
  std::string path;  // the canonical target path's display text
  std::uint64_t bytes = 0;
  bool existed = false;
  bool created = false;
  std::string rollback_reference;
  std::uint64_t replaced_bytes = 0;  // the previous size when the file existed
  std::string content_sha256;        // lowercase hexadecimal, of the bytes written
};

// The canonical form of a target that may not exist yet: the real path of its nearest existing
// ancestor with the missing names appended. A lookup failure other than absence, on the path
// concerned, goes through `io_error_to_tool_error`; a path with no existing ancestor is the
// not-found error of the given path.
Result<std::filesystem::path> canonical_target_path(const std::filesystem::path& path);

// Snapshots every target (user-given path texts, in order) into a new record and publishes it in
// phase snapshotted. Refusals: "input_halted" (checked first and again right before the
// publication), "invalid_args" "rollback contract ttl must be between one nanosecond and 24
// hours", "invalid_args" "rollback targets must be unique", "unsafe_target", "parent_not_found",
// "unsupported_file_type", "rollback_too_large" (32 MiB before reading; 1 MiB for write, edit and
// move_overwrite, 32 MiB for binary_write and batch), "unsafe_security_descriptor", and the path
// rules' and store's own errors. The record folder is removed whenever minting fails after it was
// created, its hardening included. The store is first kept within its bound
// (`bound_rollback_store`: finished records of the scope's tenant and device, oldest first).
// `minted`, when given, receives the manifest as published;
// `locations` are the protected locations of the caller's operation (worked out here when none).
Result<RollbackContract> mint_rollback_contract(const RollbackScopeEnvelope& scope, RollbackOperation operation,
                                                const std::vector<std::string>& targets, std::chrono::nanoseconds ttl,
                                                RollbackManifest* minted = nullptr,
                                                const foundation::SensitiveLocations* locations = nullptr);

// The contract's current manifest when scope, operation, expiry (equal to now is still valid),
// record, phase (snapshotted only: "rollback_contract_replayed") and exact targets (canonical
// paths, in order) all still match.
// `locations` are the protected locations of the caller's operation (worked out now when none).
Result<RollbackManifest> check_rollback_contract(const RollbackContract& contract, const RollbackScopeEnvelope& scope,
                                                 RollbackOperation operation,
                                                 const std::vector<std::filesystem::path>& exact_targets,
                                                 const foundation::SensitiveLocations* locations = nullptr);

// Every target still as snapshotted: its content digest (or its absence), and for a target that
// existed its access list and the intact snapshot file. "rollback_prestate_mismatch" "<target>
// changed after rollback snapshot publication".
Result<void> verify_rollback_prestate(const std::filesystem::path& directory,
                                      const std::vector<RollbackSnapshot>& targets,
                                      const foundation::SensitiveLocations* locations = nullptr);

// Sets each target's expected post-effect digest (position by position; an absent one clears
// it), moves the phase to prepared and publishes (the folder flushed as `flush` says: `with_next`
// only for a caller whose first change to the disk afterwards is a publication made with `now`,
// see `FolderFlush`).
Result<void> arm_rollback_manifest(const std::filesystem::path& directory, RollbackManifest& manifest,
                                   const std::vector<std::optional<std::string>>& post_effect,
                                   FolderFlush flush = FolderFlush::now);

// The whole contracted write of one target under the rollback mutation lock: path preparation,
// contract and pre-state checks, arming, the transactional overwrite, the check of the installed
// file, the commit and the cleanup of the displaced previous file. A failed effect goes to
// `rollback_after_failed_mutation`. `locations` as for minting: one operation that mints and
// writes works them out once.
Result<ContractedWriteOutcome> write_file_under_contract(const RollbackContract& contract,
                                                         const RollbackScopeEnvelope& scope, std::string_view path,
                                                         std::string_view content, RollbackOperation operation,
                                                         const foundation::SensitiveLocations* locations = nullptr);

// The same with operation binary_write: more than 33554432 bytes is "invalid_args".
Result<ContractedWriteOutcome> write_binary_under_contract(const RollbackContract& contract,
                                                           const RollbackScopeEnvelope& scope, std::string_view path,
                                                           std::string_view content,
                                                           const foundation::SensitiveLocations* locations = nullptr);

// The same for the whole content of the open file `source` (more than 33554432 bytes is
// "invalid_args"), operation binary_write. The source is read once, before the record is armed:
// each piece is hashed as it is written into a file with no name in the target's folder, which
// nothing else can open, and that file becomes the staging file, so the digest the record holds
// and the outcome reports is that of the bytes installed. Where the file system cannot make a
// nameless file, the digest comes from a pass of its own and the staging file is filled from the
// source again, hashed as it is written: a source changed in between fails the write
// ("rollback_hash_mismatch") and the record is restored.
Result<ContractedWriteOutcome> write_copy_under_contract(const RollbackContract& contract,
                                                         const RollbackScopeEnvelope& scope, std::string_view path,
                                                         const FileHandle& source,
                                                         const foundation::SensitiveLocations* locations = nullptr);

// What a contracted move reports.
struct ContractedMoveOutcome {
  std::string from;
  std::string to;
  std::string rollback_reference;
};

// The whole contracted move of `source` over `destination` under the rollback mutation lock:
// contract and pre-state checks for both targets, an unborn source refused ("rollback_corrupt"
// "move source snapshot is unborn"), arming, the move, the check of the installed file and the
// commit. A failed effect goes to `rollback_after_failed_mutation`.
Result<ContractedMoveOutcome> move_overwrite_under_contract(const RollbackContract& contract,
                                                            const RollbackScopeEnvelope& scope, std::string_view source,
                                                            std::string_view destination);

// After an armed effect failed: restores the record at once (`apply_files_rollback`; the caller
// holds the rollback mutation lock) and answers the effect's error unchanged. When the restore
// fails too: "transaction_restore_failed" naming both errors and the reference; the record stays
// on disk for start-up recovery.
Error rollback_after_failed_mutation(const RollbackContract& contract, const RollbackScopeEnvelope& scope,
                                     const Error& failure);

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {

// Called while a record is minted with the record folder's path right before the store's entry
// for it is flushed, and with each snapshot file's path right before its data is flushed; an
// error returned stands for the flush's own failure. None to stop.
void set_snapshot_flush_observer(std::function<std::optional<std::error_code>(const std::filesystem::path&)> observer);

}  // namespace zorvik::files::test_seams
#endif
