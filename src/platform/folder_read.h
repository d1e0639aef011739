// Reading folders and files by descriptor, without following links where the caller must stay
// inside a folder. Used by the instruction registry to read skill folders and their markers, and
// by the permanent deletion to tell the kernel's own file systems apart and to remove a tree, and
// by the managed browser to clear the folder a killed browser leaves in the temporary folder, and
// by the chat list to name the chat files of a folder it describes entry by entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::platform {

enum class EntryKind { directory, symlink, other };

struct FolderEntry {
  std::string name;  // the entry's name as the file system stores it (bytes)
  EntryKind kind;    // read without following links
};

// Errors are "io": the operating system's text, prefixed with what was attempted.
using FolderResult = Result<std::vector<FolderEntry>>;

// Entries of a folder, "." and ".." left out, sorted by name.
FolderResult list_folder(const std::filesystem::path& folder);

// The names in the open folder, "." and ".." left out, in the order the file system gives them
// (the order `std::filesystem::directory_iterator` walks). The folder's own descriptor stays
// open and usable for looking entries up by name.
std::expected<std::vector<std::string>, std::error_code> names_in_folder(const FileHandle& folder);

// The absolute path with every link and "." or ".." resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Opens `child/file_name` under the open folder `folder` for reading. Neither `child` nor
// `file_name` may be a link, and a FIFO is never waited on: what is opened is what lies under
// `folder`, even when the entries change on disk meanwhile.
Result<FileHandle> open_nested_file_no_links(const FileHandle& folder, std::string_view child,
                                             std::string_view file_name);

// The facts of `relative` (a name, or names joined by '/') under the open folder `folder`, read
// without opening it; a final link is followed only when `follow_final_link`.
std::expected<DescriptorFacts, std::error_code> stat_under(const FileHandle& folder, const std::string& relative,
                                                           bool follow_final_link);

// Opens a file for reading (links followed), never waiting on a FIFO. The error is the
// system's alone, as cheap as the open when files are mostly missing.
std::expected<FileHandle, std::error_code> open_file_for_reading(const std::filesystem::path& file);

// Reads an open file whole from its current offset; anything but a regular file is refused.
Result<std::string> read_open_regular_file(const FileHandle& file);

// Reads a regular file whole (links followed). Anything else, a FIFO for one, is refused
// rather than waited on.
Result<std::string> read_regular_file(const std::filesystem::path& file);

// Whether the entry at `path` (a final link not followed: the link itself is asked about) lies on
// one of the kernel's pseudo file systems (proc, sysfs, devpts, debugfs, tracefs, cgroup, bpf and
// the like), whose entries are views of the kernel rather than stored files. Nothing is opened for
// reading, so a device or a FIFO is safe to ask about.
std::expected<bool, std::error_code> on_kernel_pseudo_file_system(const std::filesystem::path& path);

// Removes `folder` and everything in it. Every folder is opened relative to its parent without
// following a link, and links are removed, never followed, so the removal cannot be steered out
// of the tree by a link swapped in meanwhile. `may_continue` is asked before every single removal;
// an error it gives ends the removal there and is returned. `removed` counts the entries removed,
// the folder itself included, also when the removal ends early (what was removed stays removed).
Result<void> remove_tree(const std::filesystem::path& folder, const std::function<std::optional<Error>()>& may_continue,
                         std::uint64_t& removed);

// Removes `folder` (a final link not followed) when it is a folder of this user's own that nobody
// else may enter, holding no entries but some of `names`: those go through the folder that was
// looked at, then the folder. Whether it was removed; anything else leaves it as it is.
bool remove_private_folder_holding_only(const std::filesystem::path& folder, std::span<const std::string_view> names);

}  // namespace zorvik::platform
