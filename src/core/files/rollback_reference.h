// The reference that names an undo record ("rollback-v2-" and a UUID, used byte for byte as the
// record folder's name in the store), opening it bound to the tenant, device and turn that made
// it, re-reading its manifest before every step that acts on it, publishing a changed manifest
// durably, and the one process-wide lock under which every protected change and every restore
// runs.
//
// Publication: the whole text goes to ".manifest-<uuid>.tmp" in the record folder (owner-only,
// flushed), is renamed over "manifest.json" inside the folder's verified descriptor (the first
// time by a rename that never replaces, later by an atomic replacing rename), and the folder is
// flushed, unless the caller leaves that flush to the publication it makes next (see
// `FolderFlush`). A reader sees the old text or the new one, never a mixture; a crash can leave
// a ".tmp" behind, which nothing reads.
#pragma once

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
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"

namespace zorvik::files {

inline constexpr std::string_view kRollbackReferencePrefix = "rollback-v2-";
inline constexpr std::string_view kManifestLeaf = "manifest.json";

// What every later step of a restore takes: copied texts, no descriptor.
struct OpenedRollbackReference {
  std::string reference;
  std::filesystem::path directory;
  std::string scope_sha256;
  std::uint64_t expires_at_ms = 0;
  RollbackOperation operation = RollbackOperation::write;
  // Each target's digest with the stamp it had as the minting copied it, position by position
  // (none for a target that did not exist): held only by the contract the minting handed out, so
  // that the pre-state check reads the target again only when its stamp says it may have changed.
  std::vector<std::optional<StampedDigest>> minted;
};

// "rollback_contract_mismatch" unless the text is the prefix followed by a UUID in one of its
// standard text forms.
Result<void> check_rollback_reference_form(std::string_view reference);

// Resolves the reference in the store and binds it: the folder and manifest checked, version 2,
// the manifest's reference and scope digest those of the caller, its scope untampered and the
// caller's own, and the manifest consistent throughout (`recover_rollback_store`, with
// `locations` as there). Reads only; the manifest is read once, and handed to the caller through
// `validated` when given (a restore reads it again under the rollback lock before it acts).
Result<OpenedRollbackReference> open_rollback_reference(std::string_view reference, const RollbackScopeEnvelope& scope,
                                                        const foundation::SensitiveLocations* locations = nullptr,
                                                        RollbackManifest* validated = nullptr);

// The manifest again, checked to still be the opened record's ("rollback_contract_mismatch"
// otherwise) and consistent throughout. `locations` as for `recover_rollback_store`.
Result<RollbackManifest> reload_rollback_manifest(const OpenedRollbackReference& opened,
                                                  const foundation::SensitiveLocations* locations = nullptr);

// Whether a publication flushes the record folder before it returns. The temporary file's
// bytes are flushed before its rename either way, so "manifest.json" always names a complete
// text; what `with_next` leaves out is only the flush that makes the rename itself survive a
// power loss. A caller may ask for it only for a publication that no step on disk waits for (a
// completion, or the arming; never the intent of a step, which must be on disk before the step
// is), and only when nothing but further publications of the same record follows until one made
// with `now`, whose folder flush then makes the folder's present state durable, these renames
// included. A failure may end the operation before that; a crash then leaves an earlier text in
// place, which still describes the disk, because every intent allows both the before and the
// after of its step (that is what recovery reads it for).
enum class FolderFlush { now, with_next };

// Publishes the whole manifest as "manifest.json" of the record folder. A text above
// 262,144 bytes is refused before anything is written, so nothing is ever published that the
// bounded reader refuses: "io_error" "serialize rollback manifest: ...". A failure to put the
// file in place removes the temporary file: "io_error" "publish <manifest path>: ...".
Result<void> write_rollback_manifest(const std::filesystem::path& directory, const RollbackManifest& manifest,
                                     FolderFlush flush = FolderFlush::now);

// Sets the transaction state of target `index` in the caller's manifest and publishes it.
Result<void> publish_target_transaction(const std::filesystem::path& directory, RollbackManifest& manifest,
                                        std::size_t index, const WindowsTransactionState& transaction,
                                        FolderFlush flush = FolderFlush::now);

// Gives the open file `file`, which is named `current` in the folder `parent`, the name `leaf`
// in that folder, never replacing anything. Linux renames names, not objects: `current` must be
// the descriptor's object (device and inode) before the rename, and `leaf` must be it after.
// Failures: "handle-relative rename failed: " and the system's text or what did not match.
Result<void> rename_by_parent_handle(const platform::FileHandle& file, const platform::FileHandle& parent,
                                     std::string_view current, std::string_view leaf);

// The same across two folders: the open file, named `current` in `from_parent`, takes the name
// `leaf` in `to_parent`, never replacing anything.
Result<void> rename_by_parent_handle(const platform::FileHandle& file, const platform::FileHandle& from_parent,
                                     std::string_view current, const platform::FileHandle& to_parent,
                                     std::string_view leaf);

// Holds the rollback mutation lock until destroyed. A holder that leaves through an exception
// poisons the lock for the rest of the process.
class RollbackMutationGuard {
 public:
  RollbackMutationGuard(RollbackMutationGuard&& other) noexcept;
  RollbackMutationGuard& operator=(RollbackMutationGuard&&) = delete;
  RollbackMutationGuard(const RollbackMutationGuard&) = delete;
  RollbackMutationGuard& operator=(const RollbackMutationGuard&) = delete;
  ~RollbackMutationGuard();

 private:
  friend Result<RollbackMutationGuard> lock_rollback_mutation();
  explicit RollbackMutationGuard(int exceptions_at_entry) : exceptions_at_entry_(exceptions_at_entry) {}
  bool owns_ = true;
  int exceptions_at_entry_ = 0;
};

// Blocks until the lock is free; "rollback_lock_poisoned" once a holder left abnormally.
Result<RollbackMutationGuard> lock_rollback_mutation();

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {

// Called right before each publication of a manifest starts writing and right after it is in
// place and flushed, with the manifest being published. None to stop.
enum class Publication { before, after };
void set_publication_observer(std::function<void(Publication, const RollbackManifest&)> observer);

// Called right before the undo engine flushes a record folder after a publication, a target's
// folder after an overwrite's rename or removal, the store at minting, or a record folder after
// a failed cleanup, with the folder's path; an error returned stands for the flush's own
// failure. None to stop.
void set_folder_flush_observer(std::function<std::optional<std::error_code>(const std::filesystem::path&)> observer);
// The observer's answer for a flush of `folder`: none without an observer.
std::optional<std::error_code> folder_flush_point(const std::filesystem::path& folder);

}  // namespace zorvik::files::test_seams
#endif
