// The transactional overwrite: a file is never rewritten in place. The new content goes into a
// fresh hidden sibling (the staging leaf), the previous file steps aside under a hidden backup
// leaf, and the staging file takes the target's name; both renames never replace anything, every
// step acts through descriptors relative to the target's verified parent folder, and every step
// is announced in the target's transaction state inside the published manifest before it is taken
// and recorded after it, so that a crash at any instant leaves a record from which the restore can
// tell which of the three files exist and which file each name holds.
//
// The subphases published, in order, with what is on disk once each is published (T the target
// name, G the staging leaf, B the backup leaf, all in one folder):
//   staging_intent   T as before; G missing, or empty when the crash hit right after creating it
//   staging_created  T as before; G exists (stagingIdentity), possibly part written
//   staged           T as before; G complete (installedState)
//   displace_intent  T as before, or already at B          (only when there is a file to displace)
//   displaced        B holds the previous file; T free; G complete
//   install_intent   G at G, or already at T
//   installed        T holds the new file; B holds the previous one when there was one
// The same operation runs backwards for the restore: in a manifest whose phase is "restoring" it
// installs the snapshot's content over the file the forward step installed.
//
// Also here: the capture of a file's whole observable state, the read-back of a snapshot file
// against its digest, the access-list check before a restore, and the cleanup of the displaced
// previous file after a commit.
//
// On Linux an overwrite keeps what the new file would otherwise lose: the previous file's owner,
// group, permission bits and access list (refused, with nothing changed, when this user may not
// give the new file that owner), its modification time and its "user." extended attributes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "core/files/file_ops.h"
#include "core/files/manifest.h"
#include "core/files/object_checks.h"
#include "core/files/rollback_reference.h"

namespace zorvik::files {

inline constexpr std::string_view kStagingLeafPrefix = ".zorvik-stage-";
inline constexpr std::string_view kBackupLeafPrefix = ".zorvik-backup-";
// The code of content that is not what its record names: a snapshot file that no longer matches
// its digest, or a copied source that changed since its digest was taken.
inline constexpr std::string_view kContentMismatchCode = "rollback_hash_mismatch";

// What a successful overwrite hands back; dropping it closes every descriptor in it. The caller
// keeps it until it has checked the installed file and cleaned up the displaced one.
struct OverwriteHandles {
  std::optional<FileHandle> displaced;  // the previous file, now named `backup_leaf`
  std::string backup_leaf;
  FileHandle parent;  // the target's verified parent folder
  std::filesystem::path target;
  FileHandle installed;  // the new file, now named as the target
  // The displaced file's digest as its check before the displacement took it, with its stamp, so
  // that the cleanup reads it again only when something may have written it since.
  std::optional<StampedDigest> displaced_digest;
  // Whether anyone but this user may write into the target's folder, and so could have put
  // other bytes under the staging file's name before the install: then the installed file's
  // content is read back; otherwise it is what was written and hashed.
  bool shared_folder = true;
};

// Replaces target `index` of `manifest` (published in `directory` after every step; the caller's
// copy equals the file on disk after each successful publication) with `content`. The caller
// holds the rollback mutation lock; the manifest's phase is the caller's to move. Failures:
// "rollback_corrupt" "missing Windows transaction target" / "Windows expected content hash is
// missing"; "unsafe_target"; "rollback_parent_identity_unavailable"; "path_changed"
// "authorized Windows parent identity changed before transaction"; "file_identity_changed"
// "Windows overwrite target no longer has its snapshotted FileIdInfo" / "Windows staging identity
// changed while writing content"; "windows_transaction_install_failed" "Windows no-replace install
// failed: ..."; the object check's and the publication's errors. A failure while the staging
// file is being filled removes it ("windows_staging_cleanup_failed" when that fails too); a
// failure after it is complete removes nothing: the last published subphase says what exists.
// `locations` are the protected locations of the caller's operation (worked out now when none).
// The completions staged and displaced leave the record folder's flush to the intent published
// right after them; `installed_flush` says whether installed, the last, flushes it (`with_next`
// for a caller that changes nothing on disk before its next publications, the last of which is
// made with `now`, see `FolderFlush`).
Result<OverwriteHandles> transactional_overwrite(const std::filesystem::path& directory, RollbackManifest& manifest,
                                                 std::size_t index, std::string_view content,
                                                 const foundation::SensitiveLocations* locations = nullptr,
                                                 FolderFlush installed_flush = FolderFlush::now);

// What the staging file is filled with: bytes in memory whose digest the caller took (the
// staged file's recorded digest is that one, which `verify_installed_object` checks),
// or the whole content of an open file, read once and hashed as it is written, and compared
// with the digest before anything is displaced ("rollback_hash_mismatch" "rollback snapshot
// content does not match its durable digest" when it differs).
// `displaced_known`, when given, is the digest of the file to displace as the caller's check took
// it a moment ago; the displacement's own check then reads the file only when its stamp says it
// may have been written since.
// `prefilled`, when given, is a file with no name yet in the target's folder that already holds
// the content, hashed as it was written (`sha256` is that digest): it becomes the staging file,
// named only after its identity is published, so that no step reads the content again.
struct OverwriteContent {
  std::string_view bytes;
  const FileHandle* source = nullptr;  // when set, copied from here and `bytes` unused
  std::string sha256;                  // of the content, lowercase hexadecimal
  const StampedDigest* displaced_known = nullptr;
  FileHandle* prefilled = nullptr;  // when set, taken over and `bytes` and `source` unused
};
Result<OverwriteHandles> transactional_overwrite(const std::filesystem::path& directory, RollbackManifest& manifest,
                                                 std::size_t index, const OverwriteContent& content,
                                                 const foundation::SensitiveLocations* locations = nullptr,
                                                 FolderFlush installed_flush = FolderFlush::now);

// The check of the file an overwrite installed against what the record expects of it: its
// identity, content, streams, basic information and access list, as `verify_object_state`. Its
// content is read back only in a folder others may write (`OverwriteHandles::shared_folder`);
// elsewhere it is the content the staging file was filled with, whose digest is `content_sha256`.
Result<void> verify_installed_object(const OverwriteHandles& handles, const WindowsFileIdentity& identity,
                                     std::string_view content_sha256, const std::vector<WindowsStreamDigest>& streams,
                                     const std::optional<WindowsBasicInfo>& basic_info,
                                     const std::optional<ExpectedDacl>& dacl);

// Every member of the state of an open file; the readers' errors pass through, a malformed access
// list is "unsafe_security_descriptor" "Windows DACL is malformed or out of bounds".
Result<WindowsPersistedObjectState> capture_object_state(const FileHandle& file, const std::filesystem::path& path);

// The bytes of the snapshot file of an existing target, checked against its digest:
// "rollback_corrupt" "existing target has no snapshot file" / "rollback snapshot is not a
// regular no-follow file"; "hardlink_refused"; "rollback_hash_mismatch" "rollback snapshot content
// does not match its durable digest" (also for more bytes than the snapshot recorded: the read
// never holds more than that in memory).
Result<std::string> read_verified_snapshot(const std::filesystem::path& directory, const RollbackSnapshot& snapshot);
// The same checks, the content streamed through the digest and not kept.
Result<void> verify_snapshot_file(const std::filesystem::path& directory, const RollbackSnapshot& snapshot);
// The snapshot file opened for reading with the same checks of what it is, its content not read.
Result<FileHandle> open_snapshot_file(const std::filesystem::path& directory, const RollbackSnapshot& snapshot);

// For a target that existed: its read-only state ("rollback_prestate_mismatch" "<path> metadata
// changed after snapshot") and its access list ("... DACL changed after snapshot") as recorded.
Result<void> verify_dacl_prestate(const std::filesystem::path& target, const RollbackSnapshot& snapshot);

// After a committed overwrite: publishes cleanup_intent, checks the displaced file through its
// descriptor against its recorded state and removes it, flushes the folder and publishes
// cleanup (its folder flush as `cleanup_flush` says: cleanup_intent's flush, made before the
// removal, also makes durable what was published before it). "rollback_corrupt" "Windows transaction
// state is missing" / "displaced object state is missing" / "cleanup state disappeared".
Result<void> cleanup_displaced_object(const std::filesystem::path& directory, RollbackManifest& manifest,
                                      std::size_t index, OverwriteHandles& handles,
                                      FolderFlush cleanup_flush = FolderFlush::now);

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {

// The steps of filling the staging file: each half's write and the flush after it.
enum class ContentStep { write, flush };
// Called before each step with the bytes it writes (0 for a flush); an error returned stands
// for the step's own failure. None to stop.
void set_content_observer(std::function<std::optional<std::error_code>(ContentStep, std::size_t)> observer);

}  // namespace zorvik::files::test_seams
#endif
