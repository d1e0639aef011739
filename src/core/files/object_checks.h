// The building blocks with which the undo engine acts on a file object: a parent folder opened
// and proved to still be the authorised one, an object opened for a change, its identity, a
// recorded object opened by its leaf, the comparison of an open object with a recorded state,
// deletion through an open object and the content digest of a target.
//
// On Linux the "handle" of an object is its descriptor together with its parent folder's
// descriptor and the leaf it has there now: names, not objects, are renamed and removed, so every
// step by name first checks that the leaf still holds the descriptor's device and inode.
//
// Nothing here takes a lock or keeps state; the undo engine calls these under the rollback
// mutation lock. None changes the disk when it fails, except `delete_by_fixed_handle` itself.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/files/file_ops.h"
#include "core/files/records.h"

namespace zorvik::files {

// A parent folder opened by descriptor, and its identity.
struct AuthorizedParent {
  FileHandle folder;
  WindowsFileIdentity identity;
};

// Opens `path` as a folder that is still what the path spells: the path's strict form, its real
// path guarded and free of links, opened without following a link at any component, the kernel's
// name of the descriptor guarded and the same place as the path and as its real path before and
// after the open.
// "path_changed" "the parent folder is a link or is not a folder" for a link or a non-folder,
// "path_changed" "the parent folder changed while it was being opened" when the place moved; resolution and open
// failures through `io_error_to_tool_error`. `locations` are the protected locations of the caller's operation (worked
// out now when none).
Result<AuthorizedParent> open_authorized_parent(const std::filesystem::path& path,
                                                const foundation::SensitiveLocations* locations = nullptr);

// Opens an existing object for a change without following any link, holding the shared
// advisory lock that keeps out this system's writers while others may still read (the stand-in
// for sharing read only): `refuse_link_components`, the open, the descriptor still what the
// path names ("path_changed" "the file changed while it was being opened") and a single name ("hardlink_refused"). No
// test of the object's kind is made.
Result<FileHandle> open_mutation_handle(const std::filesystem::path& path);

// The descriptor's identity; "io_error" "read the file identity of <label>: <error>".
Result<WindowsFileIdentity> read_file_id_info(const FileHandle& file, std::string_view label);

// `parent`/`leaf` opened with `open_mutation_handle`, required to be the recorded object:
// "rollback_recovery_unknown_identity" "<path> does not match its durable FileIdInfo".
Result<FileHandle> open_recorded_object(const std::filesystem::path& parent, std::string_view leaf,
                                        const WindowsFileIdentity& expected);

// The access list an object is expected to carry.
struct ExpectedDacl {
  std::vector<std::uint8_t> descriptor;
  bool is_protected = false;
};

// The access list a snapshot recorded, when it recorded one whole.
std::optional<ExpectedDacl> recorded_dacl(const RollbackSnapshot& s);

// Compares an open object with recorded values in this order: identity, content digest (from
// offset 0, at most 32 MiB) and streams ("windows_object_state_mismatch" "<path> identity,
// content, or ADS changed"); when given, the stable basic information ("<path> stable basic
// metadata changed: expected ..., actual ...") and the access list ("<path> DACL changed").
// The readers' own errors pass through.
Result<void> verify_object_state(const FileHandle& file, const std::filesystem::path& path,
                                 const WindowsFileIdentity& identity, std::string_view content_sha256,
                                 const std::vector<WindowsStreamDigest>& streams,
                                 const std::optional<WindowsBasicInfo>& basic_info,
                                 const std::optional<ExpectedDacl>& dacl);
// The same comparisons, in the same order and with the same refusals, for a state captured from
// the object a moment ago (`capture_object_state`), so that one read serves a caller that needs
// the state as well as the check.
Result<void> compare_object_state(const WindowsPersistedObjectState& actual, const std::filesystem::path& path,
                                  const WindowsFileIdentity& identity, std::string_view content_sha256,
                                  const std::vector<WindowsStreamDigest>& streams,
                                  const std::optional<WindowsBasicInfo>& basic_info,
                                  const std::optional<ExpectedDacl>& dacl);
// `verify_object_state` with every member of a recorded state.
Result<void> verify_persisted_object(const FileHandle& file, const std::filesystem::path& path,
                                     const WindowsPersistedObjectState& state);
// `verify_persisted_object` for a file whose content digest as it is now the caller already has
// (`digest_unless_written`): the same checks and refusals, its content not read here.
Result<void> verify_persisted_object_with_digest(const FileHandle& file, const std::filesystem::path& path,
                                                 const WindowsPersistedObjectState& state,
                                                 std::string_view current_sha256);
// `verify_object_state` for a file whose content digest as it is now the caller already has.
Result<void> verify_object_state_with_digest(const FileHandle& file, const std::filesystem::path& path,
                                             const WindowsFileIdentity& identity, std::string_view content_sha256,
                                             std::string_view current_sha256,
                                             const std::vector<WindowsStreamDigest>& streams,
                                             const std::optional<WindowsBasicInfo>& basic_info,
                                             const std::optional<ExpectedDacl>& dacl);
// The check after a rename into a vacated name. Linux gives a renamed file no earlier holder's
// times, so it is `verify_persisted_object`.
Result<void> verify_object_allowing_tunnel(const FileHandle& file, const std::filesystem::path& path,
                                           const WindowsPersistedObjectState& state);

// Writes the recorded basic information and reads it back: "windows_object_state_mismatch"
// "<path> basic metadata could not be restored after rename: expected ..., actual ..." when the
// stable part differs.
Result<void> restore_basic_info_checked(const FileHandle& file, const std::filesystem::path& path,
                                        const WindowsBasicInfo& expected);

// Removes the name `leaf` of `parent` when it still holds the open object `file` (its device and
// inode); unlinking ignores the read-only bits, so they are never touched. "io_error" "delete
// the file through its open descriptor: <cause>".
Result<void> delete_by_fixed_handle(const FileHandle& file, const FileHandle& parent, std::string_view leaf);

// The SHA-256 of a target's whole content; none when the path does not exist. "path_changed"
// "<path> is no longer a regular file" for a folder or a link; "rollback_too_large" "<path>
// exceeds the 33554432-byte rollback cap" by its size before it is opened. `locations` as for
// `open_authorized_parent`.
Result<std::optional<std::string>> rollback_content_digest(const std::filesystem::path& path,
                                                           const foundation::SensitiveLocations* locations = nullptr);
// The same with the stamp the file had just before it was read (see `StampedDigest`); `known`'s
// digest, unread, when the file opened still has `known`'s stamp (`stamp_still_stands`).
Result<std::optional<StampedDigest>> rollback_content_digest_stamped(
    const std::filesystem::path& path, const foundation::SensitiveLocations* locations = nullptr,
    const StampedDigest* known = nullptr);

// Whether the path's metadata (links followed) can be read.
bool path_exists(const std::filesystem::path& path);

}  // namespace zorvik::files
