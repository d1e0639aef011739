// Whole files by path for the features that read a file the owner names and write a new one
// beside nothing: a bounded read through links, and an exclusive create with the owner's usual
// mode. Used by the image operations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

// The file read whole, links followed, never waiting on a FIFO: EFBIG when its size before
// reading is above `max_bytes`, and no more than `max_bytes` is read should it grow meanwhile.
std::expected<std::string, std::error_code> read_file_within(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// The same for a regular file only: a folder, a device, a FIFO or a socket (links followed to
// what they name) is EINVAL, and nothing is read from it.
std::expected<std::string, std::error_code> read_regular_file_within(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);

// A new file at `path` for writing, with the user's usual mode (0666 less the umask):
// O_CREAT|O_EXCL|O_NOFOLLOW, so an existing name of any kind, a link included, is EEXIST and is
// never opened or replaced.
std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path);

// A new owner-only file `name` in the open folder, written whole: EEXIST when anything, a link
// included, has the name; a file that could not be written whole is removed again.
std::expected<void, std::error_code> write_new_private_file(const FileHandle& folder, const std::string& name,
                                                            std::string_view bytes);
// Removes the file `name` of the open folder, never following a link; an absent one is fine.
std::expected<void, std::error_code> remove_file_in(const FileHandle& folder, const std::string& name);

}  // namespace zorvik::platform
