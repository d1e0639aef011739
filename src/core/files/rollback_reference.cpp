/*
 * Carries an undo record's manifest from a reference into memory and back to disk. Opening and
 * reloading share one reader and the same consistency check, but opening compares the record with
 * the caller's scope and reloading with the fields that opening copied. Publishing renders the
 * manifest, writes and flushes a temporary file, and moves it into place through a handle on the
 * checked folder. None of these functions takes the rollback lock; a caller gets it from
 * lock_rollback_mutation and holds it through the guard, whose destructor marks a process-wide
 * flag when an exception ends the work.
 */
#include "core/files/rollback_reference.h"

#include <exception>
#include <mutex>

#include "base/uuid.h"
#include "core/files/file_ops.h"
#include "core/files/rollback_store.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// The one error code for a record that is not the one the caller means, as opposed to
// "rollback_corrupt" for one that cannot be parsed.
Error mismatch(std::string_view message) { return tool_error_new("rollback_contract_mismatch", message); }

// A failed read keeps its own error; only text that was read but does not parse becomes
// "rollback_corrupt".
Result<RollbackManifest> read_manifest_of(const fs::path& directory) {
  auto bytes = ZORVIK_TRY(read_rollback_manifest_bounded(directory / kManifestLeaf));
  auto manifest = read_rollback_manifest(bytes);
  if (!manifest)
    return fail(tool_error_with_message("rollback_corrupt", "parse manifest: " + manifest.error().message));
  return manifest;
}

// Both numbers are needed, because an inode number is unique only within its device.
bool same_object(const platform::DescriptorFacts& a, const platform::DescriptorFacts& b) {
  return a.device == b.device && a.inode == b.inode;
}

using Placed = std::expected<void, std::string>;

// The check of `open_identified_file` as a failure text: its error as "code: message".
Placed identified(const platform::FileHandle& handle, const fs::path& path, bool directory, std::string_view changed) {
  // Two different failures: the check could not be made, or it was made and the path no longer
  // leads to the open handle. Only the second uses the caller's text.
  auto same = open_identified_file(handle, path, directory);
  if (!same) return std::unexpected(same.error().code + ": " + same.error().message);
  if (!*same) return std::unexpected(std::string(changed));
  return {};
}

// Renames the flushed temporary file to "manifest.json" inside the verified record folder and
// hands the file over (so that it is no longer removed as a leftover), then flushes the folder
// unless the caller leaves that to its next publication.
Placed place_manifest(const fs::path& directory, platform::ProtectedPendingFile& pending, const std::string& temp_leaf,
                      FolderFlush flush) {
  if (directory.empty()) return std::unexpected("rename target has no parent");
  auto folder = platform::open_directory(directory);
  if (!folder) return std::unexpected(platform::io_error_text(folder.error()));
  // The renames and the flush below go through this handle, so a folder put at the path afterwards
  // does not receive the manifest.
  if (auto same = identified(*folder, directory, true, "rename parent changed while opening its handle"); !same)
    return same;
  // The temporary name must still hold the file written, checked inside the verified folder.
  auto mine = platform::stat_descriptor(pending.handle());
  auto theirs = platform::describe_entry(*folder, temp_leaf);
  if (!mine || !theirs || !same_object(*mine, *theirs)) {
    return std::unexpected("rename source changed while opening its handle");
  }
  const std::string manifest_leaf(kManifestLeaf);
  // If the lookup fails for some reason other than a missing manifest, the other branch runs, and
  // its rename refuses to replace one that is there after all.
  if (platform::describe_entry(*folder, manifest_leaf)) {
    // Later publications: one replacing rename swaps the texts.
    if (auto renamed = platform::rename_in_folder(*folder, temp_leaf, manifest_leaf, true); !renamed) {
      return std::unexpected(platform::io_error_text(renamed.error()));
    }
  } else if (auto renamed = rename_by_parent_handle(pending.handle(), *folder, temp_leaf, kManifestLeaf); !renamed) {
    return std::unexpected(renamed.error().message);
  }
  // Closing the handed-over file releases the lock readers wait for.
  { const platform::FileHandle placed = platform::commit_pending_file(std::move(pending)); }
  // The new text is already in place and handed over. A flush that fails below is reported as an
  // error, yet "manifest.json" keeps the new text.
  if (flush == FolderFlush::with_next) return {};
#ifdef ZORVIK_TEST_SEAMS
  if (auto injected = test_seams::folder_flush_point(directory)) {
    return std::unexpected("flush record folder: " + platform::io_error_text(*injected));
  }
#endif
  if (auto flushed = platform::sync_directory(*folder); !flushed) {
    return std::unexpected("flush record folder: " + platform::io_error_text(flushed.error()));
  }
  return {};
}

#ifdef ZORVIK_TEST_SEAMS
// Hands out a reference to one static function object, so the setter and the code that calls the
// observer share it without depending on the order of static initialization.
std::function<std::optional<std::error_code>(const fs::path&)>& folder_flush_observer() {
  static std::function<std::optional<std::error_code>(const fs::path&)> observer;
  return observer;
}
std::function<void(test_seams::Publication, const RollbackManifest&)>& publication_observer() {
  static std::function<void(test_seams::Publication, const RollbackManifest&)> observer;
  return observer;
}
// `point` is the bare name of a Publication enumerator. Without the test seams the macro expands
// to nothing that evaluates its arguments, so they must not carry needed side effects.
#define PUBLICATION_POINT(point, manifest) \
  if (publication_observer()) publication_observer()(test_seams::Publication::point, manifest)
#else
#define PUBLICATION_POINT(point, manifest) ((void)0)
#endif

// Not recursive: a thread that already holds a guard must not ask for a second one.
std::mutex& rollback_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Read and written only by the lock's holder.
bool g_rollback_lock_poisoned = false;

}  // namespace

// Looks at the text only and does not touch the store. The prefix is 12 characters long, and
// everything after it has to parse as a UUID.
Result<void> check_rollback_reference_form(std::string_view reference) {
  if (!reference.starts_with(kRollbackReferencePrefix)) {
    return fail(mismatch("rollback reference has an unsupported format"));
  }
  if (!parse_uuid(reference.substr(kRollbackReferencePrefix.size()))) {
    return fail(mismatch("rollback reference does not contain a valid opaque token"));
  }
  return {};
}

// The order matters: the form is checked before the text becomes part of a path, and the folder
// before the manifest in it is read. A failure at any step leaves `validated` as it was.
Result<OpenedRollbackReference> open_rollback_reference(std::string_view reference, const RollbackScopeEnvelope& scope,
                                                        const foundation::SensitiveLocations* locations,
                                                        RollbackManifest* validated) {
  ZORVIK_TRY(check_rollback_reference_form(reference));
  auto store = ZORVIK_TRY(open_rollback_store());
  // The form check leaves no "/" in the text: it is one name inside the store.
  const fs::path directory = store / std::string(reference);
  ZORVIK_TRY(open_protected_rollback_directory(directory, "rollback reference directory"));
  auto manifest = ZORVIK_TRY(read_manifest_of(directory));
  // The manifest names its own reference, so a record folder copied or renamed to another valid
  // reference is refused here.
  if (manifest.version != kRollbackManifestVersion || manifest.reference != reference ||
      manifest.scope_sha256 != rollback_scope_digest(scope)) {
    return fail(mismatch("rollback reference is not bound to this tenant, device, and turn"));
  }
  // So far only the recorded digest is known to be the caller's. This checks the recorded scope
  // against that digest, and the next line compares the scope itself with the caller's.
  auto stored = ZORVIK_TRY(check_rollback_scope_digest(manifest.scope, manifest.scope_sha256));
  if (stored != scope) return fail(mismatch("rollback scope envelope does not match the supplied exact scope"));
  OpenedRollbackReference opened{std::string(reference), directory, manifest.scope_sha256, manifest.expires_at_ms,
                                 manifest.operation};
  // The checks of a re-read, on this one read: its contract fields are those just copied into
  // `opened` and its scope was checked above, which leaves the consistency of the whole record.
  // A second read here would only see the same text again; what counts is the re-read under the
  // rollback lock with which every restore begins, which catches a record changed since now.
  ZORVIK_TRY(recover_rollback_store(manifest, locations));
  // Moved only after the last check has read it and `opened` has copied its fields; an earlier
  // move would leave those with an emptied manifest.
  if (validated) *validated = std::move(manifest);
  return opened;
}

// Needs no scope from the caller: `opened` holds the digest that was matched to the caller's scope
// at opening, and the manifest has to carry the same one.
Result<RollbackManifest> reload_rollback_manifest(const OpenedRollbackReference& opened,
                                                  const foundation::SensitiveLocations* locations) {
  ZORVIK_TRY(open_protected_rollback_directory(opened.directory, "rollback contract directory"));
  auto manifest = ZORVIK_TRY(read_manifest_of(opened.directory));
  if (manifest.version != kRollbackManifestVersion || manifest.reference != opened.reference ||
      manifest.scope_sha256 != opened.scope_sha256 || manifest.operation != opened.operation ||
      manifest.expires_at_ms != opened.expires_at_ms) {
    return fail(mismatch("rollback manifest no longer matches its host-issued contract"));
  }
  // An unchanged digest field says nothing about the scope stored beside it, so the two are
  // checked against each other again.
  ZORVIK_TRY(check_rollback_scope_digest(manifest.scope, manifest.scope_sha256));
  ZORVIK_TRY(recover_rollback_store(manifest, locations));
  return manifest;
}

// Rendering and the size check come before the first observer call and before anything is created,
// so a manifest refused there leaves no trace in the folder.
Result<void> write_rollback_manifest(const fs::path& directory, const RollbackManifest& manifest, FolderFlush flush) {
  auto text = render_rollback_manifest(manifest);
  if (!text) return fail(io_error("serialize rollback manifest: " + text.error().message));
  if (text->size() > kMaxManifestBytes) {
    return fail(
        io_error("serialize rollback manifest: manifest exceeds " + std::to_string(kMaxManifestBytes) + " bytes"));
  }
  PUBLICATION_POINT(before, manifest);
  // A fresh UUID for each publication keeps the name clear of a temporary file that an earlier
  // crash left behind.
  const std::string temp_leaf = ".manifest-" + random_uuid_text() + ".tmp";
  const fs::path temp = directory / temp_leaf;
  auto pending = platform::create_protected_pending_file(temp);
  if (!pending) return fail(io_error("create " + display_path(temp) + ": " + pending.error().message));
  // Until it is placed, every return removes the temporary file (the pending file's destructor).
  if (auto written = platform::pending_file_write_all(*pending, *text); !written) {
    return fail(io_error("durably write " + display_path(temp) + ": " + written.error().message));
  }
  // The file's bytes now; its name is flushed once, with the folder, after the rename.
  if (auto synced = platform::sync_file(pending->handle()); !synced) {
    return fail(io_error("durably write " + display_path(temp) + ": " + platform::io_error_text(synced.error())));
  }
  // place_manifest moves the pending file away once the rename has worked, so `pending` must not
  // be used after this call.
  if (auto placed = place_manifest(directory, *pending, temp_leaf, flush); !placed) {
    return fail(io_error("publish " + display_path(directory / kManifestLeaf) + ": " + placed.error()));
  }
  // Reached only on success: a publication that fails after its "before" call has no "after" call.
  PUBLICATION_POINT(after, manifest);
  return {};
}

// The state is set in memory first, because the whole manifest is what gets written. If the
// publication fails it stays set, so the caller's manifest may then be ahead of the one on disk.
Result<void> publish_target_transaction(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                                        const WindowsTransactionState& transaction, FolderFlush flush) {
  if (index >= manifest.targets.size()) {
    return fail(tool_error_invalid_args("rollback target index lies outside the manifest's targets"));
  }
  manifest.targets[index].windows_transaction = transaction;
  return write_rollback_manifest(directory, manifest, flush);
}

Result<void> rename_by_parent_handle(const platform::FileHandle& file, const platform::FileHandle& parent,
                                     std::string_view current, std::string_view leaf) {
  // Passes the same handle object twice, which is how the longer form knows that the rename stays
  // in one folder.
  return rename_by_parent_handle(file, parent, current, parent, leaf);
}

Result<void> rename_by_parent_handle(const platform::FileHandle& file, const platform::FileHandle& from_parent,
                                     std::string_view current, const platform::FileHandle& to_parent,
                                     std::string_view leaf) {
  const auto failed = [](std::string why) {
    return fail(io_error("handle-relative rename failed: " + std::move(why)));
  };
  // Checked before any system call, so that a name cannot lead out of the folder its handle stands
  // for.
  if (!is_safe_leaf_name(current) || !is_safe_leaf_name(leaf)) {
    return failed("the names are not single safe leaf names");
  }
  auto mine = platform::stat_descriptor(file);
  if (!mine) return failed(platform::io_error_text(mine.error()));
  auto before = platform::describe_entry(from_parent, std::string(current));
  if (!before) return failed(platform::io_error_text(before.error()));
  // The rename goes by name, so without this it could move another file that has taken the name
  // since `file` was opened.
  if (!same_object(*mine, *before)) return failed("the name in the folder is not the open file");
  // Compares the addresses of the handle objects, not the folders: two handles open on one folder
  // take the path for two folders.
  const auto renamed =
      &from_parent == &to_parent
          ? platform::rename_in_folder(from_parent, std::string(current), std::string(leaf), false)
          : platform::rename_between_folders(from_parent, std::string(current), to_parent, std::string(leaf));
  if (!renamed) return failed(platform::io_error_text(renamed.error()));
  // Catches a name that was exchanged between the first check and the rename. The rename has
  // happened by now and is not undone, so an error from here on does not mean that the old name is
  // still in place.
  auto after = platform::describe_entry(to_parent, std::string(leaf));
  if (!after) return failed(platform::io_error_text(after.error()));
  if (!same_object(*mine, *after)) return failed("the new name does not hold the renamed file");
  return {};
}

// The source gives up ownership, so only one of the two destructors unlocks the mutex. The guard
// has to be movable to be handed out inside a Result.
RollbackMutationGuard::RollbackMutationGuard(RollbackMutationGuard&& other) noexcept
    : owns_(other.owns_), exceptions_at_entry_(other.exceptions_at_entry_) {
  other.owns_ = false;
}

// A guard that was moved from owns nothing and must neither poison nor unlock.
RollbackMutationGuard::~RollbackMutationGuard() {
  if (!owns_) return;
  // Left while an exception unwinds past the holder: the change it guarded may be half done.
  if (std::uncaught_exceptions() > exceptions_at_entry_) g_rollback_lock_poisoned = true;
  rollback_mutex().unlock();
}

Result<RollbackMutationGuard> lock_rollback_mutation() {
  // Locked before the flag is read, since the flag is guarded by this mutex. No guard exists yet,
  // so the refusal below has to unlock by hand.
  rollback_mutex().lock();
  if (g_rollback_lock_poisoned) {
    rollback_mutex().unlock();
    return fail(tool_error_new("rollback_lock_poisoned", "rollback mutation lock poisoned"));
  }
  // Records how many exceptions are in flight now, for the destructor to compare with.
  return RollbackMutationGuard(std::uncaught_exceptions());
}

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
// Replaces the earlier observer; an empty function turns the calls off, because each publication
// point tests for one first.
void set_publication_observer(std::function<void(Publication, const RollbackManifest&)> observer) {
  publication_observer() = std::move(observer);
}
void set_folder_flush_observer(std::function<std::optional<std::error_code>(const fs::path&)> observer) {
  folder_flush_observer() = std::move(observer);
}
std::optional<std::error_code> folder_flush_point(const fs::path& folder) {
  // No value lets the real flush go ahead; an error makes place_manifest return before it flushes.
  return folder_flush_observer() ? folder_flush_observer()(folder) : std::nullopt;
}
}  // namespace zorvik::files::test_seams
#endif
