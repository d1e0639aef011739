// Reading folders and files by descriptor, without following links where the caller must stay
// inside a folder. Used by the instruction registry to read skill folders and their markers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The absolute path with every link and "." or ".." resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Reads `folder/child/file_name` whole. Neither `child` nor `file_name` may be a link, and the
// file must be a regular file: what is read is what lies under `folder`, even when the entries
// change on disk meanwhile.
Result<std::string> read_nested_file_no_links(const std::filesystem::path& folder, std::string_view child,
                                              std::string_view file_name);

// Reads a regular file whole (links followed). Anything else, a FIFO for one, is refused
// rather than waited on.
Result<std::string> read_regular_file(const std::filesystem::path& file);

}  // namespace zorvik::platform
