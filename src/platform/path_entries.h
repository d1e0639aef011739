// Folder entries by path, links never followed: what an entry is, a new folder of one level,
// removal of a file. Used where a path itself is checked before anything is trusted under it.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace zorvik::platform {

enum class EntryKind { directory, regular, symlink, other };

// The kind of the entry itself (a symbolic link is reported as one, not followed).
std::expected<EntryKind, std::error_code> entry_kind_nofollow(const std::filesystem::path& path);
// One new folder, mode 0700; its parent must exist. An existing entry is EEXIST.
std::expected<void, std::error_code> make_directory(const std::filesystem::path& path);
// Removes a file or link (never a folder); a missing entry is ENOENT.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

}  // namespace zorvik::platform
