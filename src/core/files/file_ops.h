// The owner's files by descriptor: every file tool and the undo engine open, check, describe
// and create files through these, so that a path is never trusted by name alone. A file is
// opened without following a final link, and what the descriptor designates is compared again
// with what the path resolves to now (final path and device/inode) before it is used;
// protected locations are refused by their class, hard-linked files are refused, and new files
// are created relative to a folder descriptor. Every size read from outside is bounded.
//
// All operations block on the caller's thread, keep no state, and close on every failure path
// the descriptors they opened; a descriptor they return belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "core/files/records.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

using platform::FileHandle;

inline constexpr std::size_t kFinalPathLimit = 32768;
inline constexpr std::size_t kMinDescriptorBytes = 20;
inline constexpr std::size_t kMaxDescriptorBytes = 65536;
inline constexpr std::uint64_t kMaxHashedContentBytes = 33554432;
inline constexpr std::size_t kMaxLeafUtf16Units = 32767;

// An I/O error met while working on `path`, as the assistant sees it: "path_not_found" (ENOENT,
// ENOTDIR) with `describe_missing_path`, "permission_denied" (EACCES, EPERM), "already_exists"
// (EEXIST), else "io_error" with the path, ": " and the system's text.
Error io_error_to_tool_error(const std::filesystem::path& path, std::error_code error);
// "io_error" with the message as given.
Error io_error(std::string message);

// The message for a path that does not exist, naming a differently cased sibling ("does — use
// that exact spelling."), the empty folder, or the folder's first twelve visible names; only the
// plain "does not exist" when its folder is reached through a link.
std::string describe_missing_path(const std::filesystem::path& path);

// Opens an existing regular file for reading: the final link refused, then the descriptor's final
// path and identity checked against the path's resolution now, the final path guarded, folders,
// FIFOs, devices and sockets refused without ever blocking, and a second hard link refused.
// `locations` are the protected locations of the tool call (worked out now when none).
Result<FileHandle> open_no_follow_checked(const std::filesystem::path& path,
                                          const foundation::SensitiveLocations* locations = nullptr);
// The same for a canonical path, with no link followed at any component ("symlink_refused"): what
// is read is the file the path spells, even if a folder on the way was swapped for a link since
// the path was resolved.
Result<FileHandle> open_link_free_checked(const std::filesystem::path& path,
                                          const foundation::SensitiveLocations* locations = nullptr);

// Whether `file` designates the object that `path` resolves to now: equal final path and equal
// device and inode on a fresh open of the resolved path. A file whose last name is gone never
// does. `directory` requires the fresh open to be a folder.
Result<bool> open_identified_file(const FileHandle& file, const std::filesystem::path& path, bool directory);

// "file_identity_changed" unless `open_identified_file` holds for the file and the path; the
// descriptor's final path when it does.
Result<std::filesystem::path> check_opened_identity(const FileHandle& file, const std::filesystem::path& path);

// The path the kernel records for the descriptor, at most `kFinalPathLimit` bytes.
Result<std::filesystem::path> resolve_handle_final_path(const FileHandle& file);

// What the descriptor's file is: identity and link count.
struct HandleFileInfo {
  std::uint64_t file_index = 0;            // st_ino
  std::uint64_t volume_serial_number = 0;  // st_dev
  std::uint64_t number_of_links = 0;
  bool operator==(const HandleFileInfo&) const = default;
};
Result<HandleFileInfo> read_handle_file_info(const FileHandle& file, const std::filesystem::path& path);
// The same, "hardlink_refused" unless the file has exactly one name.
Result<HandleFileInfo> refuse_hard_links(const FileHandle& file, const std::filesystem::path& path);
Result<WindowsFileIdentity> read_file_identity(const FileHandle& file, const std::filesystem::path& path);

// "symlink_refused" when any component of the path, the last included, is a link; a component
// that does not exist ends the check with success. Inside the verified home folder only the names
// below it are looked at. A check by name only: what is acted on is opened link-free.
Result<void> refuse_link_components(const std::filesystem::path& path);

// The canonical form of a target that may not exist yet, resolved once by descriptor: its nearest
// existing ancestor (the target itself when it exists) is opened without following a link at any
// component, and the kernel's name of that descriptor, with the missing names appended, is the
// answer. "symlink_refused" when a link lies on the way, the last name included; a lookup failure
// other than absence through `io_error_to_tool_error`. With `must_exist`, a missing target is
// its "path_not_found".
Result<std::filesystem::path> resolve_target_without_links(const std::filesystem::path& path, bool must_exist);

// "protected_path" (or the authorization-path refusal) for protected locations.
Result<void> guard_protected_path(const std::filesystem::path& path,
                                  const foundation::SensitiveLocations* locations = nullptr);
// The same, answering the path's strict form (`normalize_authorization_path`) for a caller that
// compares it next.
Result<std::string> guard_protected_path_form(const std::filesystem::path& path,
                                              const foundation::SensitiveLocations* locations = nullptr);
// The same for a path whose resolution the caller knows (`real`; none when it does not resolve).
Result<void> guard_resolved_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& real,
                                 const foundation::SensitiveLocations* locations = nullptr);

// The access descriptor of an open file (see records.h for its bytes).
struct HandleDacl {
  std::vector<std::uint8_t> descriptor;
  bool is_protected = false;
};
Result<HandleDacl> read_dacl_by_handle(const FileHandle& file, const std::filesystem::path& path);
// Puts the descriptor's owner and group (when they differ), permission bits and access list
// back on the file; a user who may not give the file that owner is refused ("io_error", the
// system's text) before the bits change. "unsafe_security_descriptor" when the bytes are not a
// valid descriptor.
Result<void> restore_dacl_by_handle(const FileHandle& file, std::span<const std::uint8_t> descriptor,
                                    bool is_protected);
// The access list inside stored descriptor bytes: the whole descriptor when it is well formed.
std::optional<std::span<const std::uint8_t>> locate_self_relative_dacl(std::span<const std::uint8_t> descriptor);
// SHA-256 (lowercase hex) of the protected flag's byte followed by the access list; none for
// bytes that are not a valid descriptor.
std::optional<std::string> dacl_digest(std::span<const std::uint8_t> descriptor, bool is_protected);

Result<WindowsBasicInfo> read_basic_info(const FileHandle& file, const std::filesystem::path& path);
// Sets the access and modification times and the permission bits; birth and change time are
// the kernel's own.
Result<void> restore_basic_info(const FileHandle& file, const WindowsBasicInfo& info,
                                const std::filesystem::path& path);

// SHA-256 of the whole content read from the start, at most 32 MiB ("rollback_too_large").
Result<std::string> hash_handle_content_bounded(const FileHandle& file, const std::filesystem::path& path);

// A file's content digest with the stamp the file had just before it was read, so that a later
// step can tell, without reading the bytes again, that nothing has written them since: each write
// moves the file's modification and change times, and neither can come back to a time that had
// settled (`platform::file_time_settled_before`) when the stamp was taken.
struct StampedDigest {
  std::string sha256;  // lowercase hexadecimal
  platform::FileStamp stamp;
  bool changed_settled = false;   // the change time had settled when the stamp was taken
  bool modified_settled = false;  // the modification time had
};
// The stamp of an open file about to be read, its digest left empty for the caller to fill.
Result<StampedDigest> stamp_before_reading(const FileHandle& file, const std::filesystem::path& path);
// `hash_handle_content_bounded` with the stamp read before the bytes.
Result<StampedDigest> hash_handle_stamped(const FileHandle& file, const std::filesystem::path& path);
// The digest of `file` now: `known`'s, unread, when the file still has `known`'s stamp and that
// stamp had settled; otherwise read again (`hash_handle_stamped`). A rename moves the change time
// and nothing else, so with `renamed_since` only the identity, size and modification time must
// be the same, and the modification time must have settled. A file that anyone but this user
// may write is always read again.
// Whether `known` still stands for `file` now, by the rules of `digest_unless_written`.
Result<bool> stamp_still_stands(const FileHandle& file, const std::filesystem::path& path, const StampedDigest& known,
                                bool renamed_since);
Result<StampedDigest> digest_unless_written(const FileHandle& file, const std::filesystem::path& path,
                                            const std::optional<StampedDigest>& known, bool renamed_since);

// The content of an open file from offset 0, read once in pieces that stay in the processor's
// cache and hashed as it is read (the file's offset does not move): its SHA-256 and its length,
// or `over_limit` (and no digest) as soon as more than `limit` bytes were found.
struct StreamedDigest {
  std::string sha256;  // lowercase hexadecimal
  std::uint64_t bytes = 0;
  bool over_limit = false;
};
Result<StreamedDigest> stream_content_digest(const FileHandle& file, const std::filesystem::path& path,
                                             std::uint64_t limit);

// Copies at most `length` bytes of `from`, starting at `offset` (its file offset does not move),
// to `to` at `to`'s own offset, in one pass: each piece is read into a buffer that stays in the
// processor's cache, added to `digest` and written from that buffer, so the digest describes
// exactly the bytes written whatever `from` does meanwhile, and nothing reads them back. The
// kernel is asked to start writing the copy to disk as it goes (nothing is flushed: the caller
// does that). The bytes copied (fewer than `length` only at the source's end); errors through
// `io_error_to_tool_error` naming `path`.
Result<std::uint64_t> copy_content_hashed(const FileHandle& from, const FileHandle& to, std::uint64_t offset,
                                          std::uint64_t length, Sha256Stream& digest,
                                          const std::filesystem::path& path);

// Linux files have no named data streams: always an empty inventory.
Result<std::vector<WindowsStreamDigest>> read_windows_streams(const FileHandle& file,
                                                              const std::filesystem::path& path);

// fsync; a descriptor that cannot be synced (a FIFO, a read-only file system's file, ...)
// counts as flushed.
Result<void> flush_handle_tolerant(const FileHandle& file, const std::filesystem::path& path);

// A new, empty file `leaf` beside the folder's other entries, created relative to the folder's
// descriptor: mode 0600, never through a link and never replacing a name, opened for reading
// and writing with an exclusive flock (Linux has no share-deny mode; the lock keeps out the
// openers that ask for one). Nothing is created when it fails.
Result<FileHandle> create_sibling_by_parent_handle(const FileHandle& folder, std::string_view leaf);

// A new owner-only file holding `bytes`, synced with its folder entry before it is kept; nothing
// stays behind when it fails.
Result<void> durably_write_protected_file(const std::filesystem::path& path, std::string_view bytes);

// A path as messages and results show it (ill-formed bytes as U+FFFD).
std::string display_path(const std::filesystem::path& path);
// A rename's failure as the assistant sees it: the path whose name it was to give, then the cause.
Error rename_failed(const std::filesystem::path& path, const Error& error);

}  // namespace zorvik::files
