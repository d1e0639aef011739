#include "platform/file_append.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zorvik::platform {

std::expected<void, std::error_code> lock_exclusive_until(const FileHandle& file,
                                                          std::chrono::steady_clock::time_point deadline) {
  // A blocking flock cannot honour a deadline, so the lock is tried with short pauses; the
  // holders keep it only for one write and flush.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(last_os_error());
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<std::uint64_t, std::error_code> seek_to_end(const FileHandle& file) {
  const off_t at = lseek(file.fd(), 0, SEEK_END);
  if (at < 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(at);
}

std::expected<void, std::error_code> truncate_to(const FileHandle& file, std::uint64_t size) {
  for (;;) {
    if (ftruncate(file.fd(), static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace zorvik::platform
