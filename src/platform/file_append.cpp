/*
 * Wraps the system calls an appender needs and returns their errors as values. The functions keep
 * no state of their own; what they share is the open file, whose lock, offset and flags live in
 * the kernel. The lock is advisory, so a size or last byte stays true for the caller only while it
 * holds the lock and the other writers take it too. The lock attempt, the one-byte read and the
 * cut are repeated when a signal interrupts them.
 */
#include "platform/file_append.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    if (flock(file.fd(), LOCK_EX | LOCK_NB) == 0) {
      file.note_locked();
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(last_os_error());
    // Tested after the attempt, so a deadline already past still gets one try. A pause isn't
    // shortened to fit the deadline, so the wait may overrun it.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(pause);
    // The pauses double from 200 microseconds up to 12.8 ms and then stay at 20 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<std::uint64_t, std::error_code> seek_to_end(const FileHandle& file) {
  const off_t at = lseek(file.fd(), 0, SEEK_END);
  if (at < 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(at);
}

std::expected<FileHandle, std::error_code> open_private_for_reading_append(const std::filesystem::path& path) {
  // Non-blocking while opening, so that a FIFO under the name cannot hold the open.
  FileHandle file(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(last_os_error());
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  // Tested on the descriptor, so the answer concerns the file that was opened, even if the name
  // has since moved to another.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = fcntl(file.fd(), F_GETFL);
  // F_SETFL sets the status flags as a whole, so O_APPEND survives only because the current flags
  // are read and passed back.
  if (flags < 0 || fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  return file;
}

std::expected<std::optional<char>, std::error_code> read_last_byte(const FileHandle& file) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  // Answered here because the offset of the last byte would be -1 for an empty file.
  if (st.st_size == 0) return std::optional<char>();
  char last = 0;
  for (;;) {
    const ssize_t n = pread(file.fd(), &last, 1, st.st_size - 1);
    if (n == 1) return std::optional<char>(last);
    if (n == 0) return std::optional<char>();  // cut back meanwhile
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

// A size beyond the current end lengthens the file with zero bytes instead.
std::expected<void, std::error_code> truncate_to(const FileHandle& file, std::uint64_t size) {
  for (;;) {
    if (ftruncate(file.fd(), static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  // The kernel tests the target and renames in one step, so no other process can create a file
  // there in between.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace zorvik::platform
