// File objects by descriptor for the owner's files: the path the kernel records for a descriptor,
// the four times, permission bits and access-list bytes read and written through it, opens that
// never follow a final link or block on a FIFO, exclusive creation beside a folder descriptor and
// folder listing relative to a folder descriptor. Used by the file tools' handle-relative layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::platform {

// The path `/proc/self/fd/N` names, at most `limit` bytes (ENAMETOOLONG beyond). A file whose
// last name is gone reads as its old path followed by " (deleted)".
std::expected<std::string, std::error_code> descriptor_path(const FileHandle& file, std::size_t limit);

// "/" alone, or "/" followed by names separated by single "/", none of them "." or "..", no NUL
// and no "/" at the end: the lexical normal form of an absolute path, and the form in which a path
// without links is its own real path.
bool is_plain_absolute_path(std::string_view text);

// What a path reaches now, links followed: a descriptor that only designates it (O_PATH, never
// blocking whatever it is) and the absolute path with every link, "." and ".." resolved, as the
// kernel names it. The path must exist.
struct ResolvedPath {
  FileHandle designation;
  std::filesystem::path real;
};
std::expected<ResolvedPath, std::error_code> resolve_path(const std::filesystem::path& path);
// Only the resolved path.
std::expected<std::filesystem::path, std::error_code> real_path_of(const std::filesystem::path& path);

// An existing entry opened for reading, a final link refused (ELOOP) and never waiting on a
// FIFO: O_NONBLOCK stays set, which changes nothing for a regular file, the only kind callers read.
std::expected<FileHandle, std::error_code> open_for_reading_nofollow(const std::filesystem::path& path);
// The same for the entry `name` of an open folder.
std::expected<FileHandle, std::error_code> open_for_reading_in(const FileHandle& folder, const std::string& name);

// fstat of an open descriptor: kind, owner, bits, links, size, device and inode, times. Unlike
// `describe`, the access list is not asked about (`extended_acl` stays false).
std::expected<DescriptorFacts, std::error_code> stat_descriptor(const FileHandle& file);

// A descriptor that only designates the entry (O_PATH), final link not followed: enough for its
// identity and link count, never blocking whatever the entry is. `directory` requires a folder.
std::expected<FileHandle, std::error_code> open_designation(const std::filesystem::path& path, bool directory);

// How `open_without_links` opens what it reaches.
enum class LinkFreeOpen {
  read,         // an existing entry for reading, never waiting on a FIFO (O_NONBLOCK stays set)
  folder,       // an existing folder for reading and *at calls
  designation,  // an O_PATH descriptor of an existing entry of any kind
};
// Opens an absolute path without following a link at any component, the last included, and
// without ever passing through /proc's descriptor links: ELOOP when a link lies on the way,
// ENOTDIR for a folder open of something else. Resolution and open are one step of the kernel,
// so a name swapped for a link between a check and this open is refused here. Kernels without
// openat2 get the same walk component by component with O_NOFOLLOW.
std::expected<FileHandle, std::error_code> open_without_links(const std::filesystem::path& path, LinkFreeOpen how);

// The folder the absolute path names, created with its missing ancestors (each new one with
// `mode` less the umask, as mkdir makes it), reached and created without following a link at any
// component: ELOOP when one lies on the way.
std::expected<FileHandle, std::error_code> open_or_create_folders_without_links(const std::filesystem::path& path,
                                                                                mode_t mode = 0777);

struct FileTimes {
  std::optional<FileTime> birth;  // none where the file system keeps no birth time
  FileTime access;
  FileTime modify;
  FileTime change;
};

// statx through the descriptor.
std::expected<FileTimes, std::error_code> read_file_times(const FileHandle& file);
// futimens: the access and modification times; the change time is the kernel's own.
std::expected<void, std::error_code> set_access_and_modify_times(const FileHandle& file, FileTime access,
                                                                 FileTime modify);
// fchmod with the low twelve bits of `bits`.
std::expected<void, std::error_code> set_permission_bits(const FileHandle& file, mode_t bits);

struct AccessFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t permission_bits = 0;  // st_mode & 07777
};
std::expected<AccessFacts, std::error_code> read_access_facts(const FileHandle& file);

// The kernel's `system.posix_acl_access` value as stored: empty when the file has no entries
// beyond its permission bits (or the file system keeps none). Longer than `limit` is E2BIG.
std::expected<std::string, std::error_code> read_access_acl(const FileHandle& file, std::size_t limit);
// Sets that value; an empty one removes the extended entries. The descriptor must be open for
// writing or owned by the caller.
std::expected<void, std::error_code> write_access_acl(const FileHandle& file, std::string_view bytes);

// fchown: the owner and group of the open file.
std::expected<void, std::error_code> set_owner_and_group(const FileHandle& file, uid_t owner, gid_t group);

// One extended attribute of the "user." namespace: its whole name and its value.
struct UserAttribute {
  std::string name;
  std::string value;
  bool operator==(const UserAttribute&) const = default;
};
// The file's "user." attributes in the order the file system lists them (other namespaces left
// out); empty where the file system keeps none. More than `limit` bytes of names or of one value
// is E2BIG.
std::expected<std::vector<UserAttribute>, std::error_code> read_user_attributes(const FileHandle& file,
                                                                                std::size_t limit);
// Sets one attribute, created or replaced.
std::expected<void, std::error_code> write_user_attribute(const FileHandle& file, const UserAttribute& attribute);

// Back to offset 0 for reading again from the start.
std::expected<void, std::error_code> rewind_file(const FileHandle& file);

// The mode a new file of the user's other programs gets: 0666 less the process's umask, read
// from the kernel's status of this process (never by setting the umask, which would race other
// threads' creations); 0600 when it cannot be read.
mode_t usual_new_file_mode();

// A new, empty file `leaf` in the folder: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 (plus what the
// folder's default access list passes on), opened for reading and writing, with an exclusive
// flock taken at once. Linux has no share-deny open mode: the lock keeps out only openers that
// ask for it (this system's own readers and writers do); an existing name of any kind, a link
// included, is EEXIST and is never replaced. When the lock cannot be taken the new file is
// removed again.
std::expected<FileHandle, std::error_code> create_exclusive_beside(const FileHandle& folder, const std::string& leaf);

// Gives the entry `from` of an open folder the name `to` in the same folder; neither name's link
// is followed. With `replace` false (renameat2 with RENAME_NOREPLACE) an existing `to` of any
// kind is EEXIST and stays as it is; with it true (renameat) it is replaced in one step.
std::expected<void, std::error_code> rename_in_folder(const FileHandle& folder, const std::string& from,
                                                      const std::string& to, bool replace);
// Gives the entry `from` of the open folder `from_folder` the name `to` in the open folder
// `to_folder` (renameat2 with RENAME_NOREPLACE): an existing `to` of any kind is EEXIST and stays,
// folders on two file systems are EXDEV; neither name's link is followed.
std::expected<void, std::error_code> rename_between_folders(const FileHandle& from_folder, const std::string& from,
                                                            const FileHandle& to_folder, const std::string& to);

enum class WalkEntryKind { file, directory, symlink, other };

struct WalkEntry {
  std::string name;                           // bytes as stored
  WalkEntryKind kind = WalkEntryKind::other;  // the entry itself, a link never followed
};

// The entries of an open folder in the order the file system lists them, "." and ".." left out;
// at most `at_most` of them, so that a bounded scan of a huge folder stops early. The folder
// descriptor stays the caller's.
std::expected<std::vector<WalkEntry>, std::error_code> list_folder_entries(
    const FileHandle& folder, std::size_t at_most = std::numeric_limits<std::size_t>::max());
// The subfolder `name` of an open folder, never through a link (ELOOP or ENOTDIR then).
std::expected<FileHandle, std::error_code> open_subfolder(const FileHandle& folder, const std::string& name);
// The size of the entry `name` of an open folder, a final link not followed.
std::expected<std::uint64_t, std::error_code> entry_size(const FileHandle& folder, const std::string& name);

}  // namespace zorvik::platform
