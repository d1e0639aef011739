// The operating-system side of owner-only files: exclusive creation, descriptor facts
// (owner, mode, links, extended access lists), locks and hardening. Used by owner-only access.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

struct FileTime {
  std::int64_t seconds = 0;       // since 1970, negative before
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
  auto operator<=>(const FileTime&) const = default;
};

// What the checks before trust need to know about an open descriptor.
struct DescriptorFacts {
  enum class Kind { regular, directory, symlink, other };
  Kind kind = Kind::other;
  uid_t owner = 0;
  mode_t permission_bits = 0;  // the low 12 bits of the mode
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool extended_acl = false;  // access-list entries beyond what the mode says
  FileTime modified;
  // Set by the kernel on every change of content or metadata and never settable by a
  // program: a file touched back to its old modification time still shows a new one.
  FileTime changed;
};

// What must stay the same for a file to be the one seen before, unchanged: its device and inode,
// size and modification and change times. The change time moves with every write and metadata
// change and cannot be set back by a program, so content cannot change under an equal stamp,
// except within the clock tick in which the stamp was taken (see `stamp_is_settled`).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime modified;
  FileTime changed;
  auto operator<=>(const FileStamp&) const = default;
};
FileStamp stamp_of(const DescriptorFacts& facts);

// Whether a stamp taken now can stand for the file's content later: its change time lies before
// the second before this one. A file written again within the clock tick of its last change, or
// on a file system that keeps whole (or even) seconds, keeps its change time; only a change time
// that has settled rules that out.
bool stamp_is_settled(const FileStamp& stamp);

// The clock the kernel stamps every change of a file with (the coarse real-time clock), read now.
FileTime file_change_clock();
// Whether a file time that was read after `clock` was read rules out a later change under the same
// time: a change after that read is stamped no earlier than `clock`, so a time well before it
// (more than the clock's tick and any file system's finer rounding) cannot be given again. A time
// with no part of a second may come from a file system that keeps whole seconds: for it, as
// `stamp_is_settled` rules.
bool file_time_settled_before(const FileTime& time, const FileTime& clock);

// Whether anyone but `user` may write into the object `facts` describe: another owner, a group or
// others' write bit, or access-list entries beyond the mode.
bool others_may_write(const DescriptorFacts& facts, uid_t user);

// What a stat result says of an entry; `extended_acl` stays false (the access list needs the
// descriptor).
DescriptorFacts facts_of_stat(const struct stat& st);

uid_t effective_user();

// A new file created beside nothing (fails when anything, a link included, has the name),
// mode 0600 without inherited access-list entries, opened for reading and writing and locked
// exclusively before it can be opened by name, in the folder `parent` under `name`.
std::expected<FileHandle, std::error_code> create_new_private_file(const FileHandle& parent, const std::string& name);
// A new file with no name yet in the folder `parent`, made as `create_new_private_file` makes
// one (mode 0600, no inherited access-list entries, locked), for a writer that names it only once
// its bytes are on disk; none where this file system cannot make a nameless file.
std::optional<std::expected<FileHandle, std::error_code>> create_nameless_private_file(const FileHandle& parent);
// Gives a nameless file, its bytes written, the name `name` in `parent`, its lock released first
// so that a reader never finds the name locked: EEXIST when anything, a link included, has the
// name. ENOENT also where /proc cannot reach the descriptor (see `nameless_link_unsupported`).
std::expected<void, std::error_code> link_nameless_file(const FileHandle& file, const FileHandle& parent,
                                                        const std::string& name);
// Whether a link's failure says only that this system cannot link a nameless file by its
// descriptor, so that the file is better written again under a name of its own.
bool nameless_link_unsupported(std::error_code error);
// A folder descriptor for *at calls; a last component that is a link is ELOOP (ENOTDIR for
// anything else that is not a folder).
std::expected<FileHandle, std::error_code> open_directory(const std::filesystem::path& path);
// The same where a last link is meant to be followed: a folder the owner named for reading.
std::expected<FileHandle, std::error_code> open_directory_following(const std::filesystem::path& path);
// Opens an existing entry, never following a final symbolic link (ELOOP then) and never
// blocking on a FIFO. `write` asks for reading and writing, else reading only.
std::expected<FileHandle, std::error_code> open_existing_nofollow(const std::filesystem::path& path, bool write);
// The entry `name` of an open folder for reading, never through a final link (ELOOP then).
std::expected<FileHandle, std::error_code> open_file_in_folder(const FileHandle& folder, const std::string& name);
// Opens an existing file or folder, final link not followed, so that its owner, mode and
// access list can be changed through the descriptor.
std::expected<FileHandle, std::error_code> open_for_metadata_change(const std::filesystem::path& path);

std::expected<DescriptorFacts, std::error_code> describe(const FileHandle& file);
// The entry `name` in `parent`, link not followed; none-found is ENOENT.
std::expected<DescriptorFacts, std::error_code> describe_entry(const FileHandle& parent, const std::string& name);

// Advisory locks that stand in for share modes: writers hold them exclusive, readers shared;
// both fail at once (EWOULDBLOCK) instead of waiting.
std::expected<void, std::error_code> try_lock_exclusive(const FileHandle& file);
std::expected<void, std::error_code> try_lock_shared(const FileHandle& file);

std::expected<void, std::error_code> unlink_entry(const FileHandle& parent, const std::string& name);
std::expected<void, std::error_code> sync_directory(const FileHandle& parent);

// Owner to the effective user, mode to `mode`, extended and inherited access lists removed.
std::expected<void, std::error_code> make_owner_only(const FileHandle& file, mode_t mode);

// Opens a file for appending, creating it with mode 0600 when missing; a final link is not
// followed (ELOOP then) and every write lands at the end.
std::expected<FileHandle, std::error_code> open_private_for_append(const std::filesystem::path& path);

// Creates the folder and its missing ancestors, each new one with mode 0700.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path);

// For a file that another library then opens by name (a database): created 0600 when missing;
// an existing regular file of this user loses its group and other bits and extended access-list
// entries. A link, any other kind of entry and another user's file are refused.
std::expected<void, std::error_code> prepare_private_file(const std::filesystem::path& path);

// Renames within the file system; an existing target is replaced.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

}  // namespace zorvik::platform

namespace zorvik::platform {

// Facts of the entry at a path; `follow` decides whether a final link is followed.
std::expected<DescriptorFacts, std::error_code> describe_path(const std::filesystem::path& path, bool follow);
// The whole file, links followed, without a size bound. A writer of an owner-only file holds
// it locked until everything is written, so the read waits up to two seconds for that lock.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);
// The file opened for reading as `read_whole_file` opens it (links followed, a FIFO never
// blocks the open, the writer's lock waited for up to two seconds and a shared one held), for a
// reader that takes only part of it with `read_at`.
std::expected<FileHandle, std::error_code> open_for_locked_reading(const std::filesystem::path& path);

}  // namespace zorvik::platform

namespace zorvik::platform {
// Removes a file (a final link itself, not its target).
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);
}  // namespace zorvik::platform
