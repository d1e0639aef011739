// Appending to a file that several processes share: a waited-for exclusive lock, the seek to
// the end, the last byte, the cut back after a failed append and a rename that never replaces.
// Used by the audit log and the job transcripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

// An exclusive advisory lock (flock) on the descriptor, waited for until the deadline
// (std::errc::timed_out then). Closing the descriptor releases it. flock locks belong to the
// open descriptor, so two descriptors of one process exclude each other as well.
std::expected<void, std::error_code> lock_exclusive_until(const FileHandle& file,
                                                          std::chrono::steady_clock::time_point deadline);

// Moves the file offset to the end; the new offset.
std::expected<std::uint64_t, std::error_code> seek_to_end(const FileHandle& file);

// Opens a regular file for appending and reading, creating it with mode 0600 when missing; a
// final link is not followed (ELOOP then), anything but a regular file is refused (EINVAL), and
// every write lands at the end.
std::expected<FileHandle, std::error_code> open_private_for_reading_append(const std::filesystem::path& path);

// The file's last byte (the descriptor must be readable), read without moving the offset; none when the file is empty.
// Tells an appender whether the file ends in the middle of a line.
std::expected<std::optional<char>, std::error_code> read_last_byte(const FileHandle& file);

// Cuts the file back to `size` bytes, so that what a failed append left after it goes away.
std::expected<void, std::error_code> truncate_to(const FileHandle& file, std::uint64_t size);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace zorvik::platform
