// Appending to a file that several processes share: a waited-for exclusive lock, the seek to
// the end, the cut back after a failed append and a rename that never replaces. Used by the
// audit log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Cuts the file back to `size` bytes, so that what a failed append left after it goes away.
std::expected<void, std::error_code> truncate_to(const FileHandle& file, std::uint64_t size);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace zorvik::platform
