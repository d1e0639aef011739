// Open file descriptors as owned resources, the text form of I/O errors, and small reads.
// The owner-only files and every module that keeps a descriptor open use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zorvik::platform {

// An open descriptor that is closed when the handle goes away.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : locked_(other.locked_) { fd_ = other.release(); }
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle() { close(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes the descriptor, first giving up a `flock` lock taken through it. The lock belongs to
  // the open file, which a child forked by any thread of the process shares until its exec: a
  // close alone would leave the lock with that child, and the next reader or writer of the file,
  // which does not wait for a lock, would fail on it.
  void close() noexcept;
  // Called by the calls that take a `flock` lock through this handle, and that give it up.
  void note_locked() const noexcept { locked_ = true; }
  void note_unlocked() const noexcept { locked_ = false; }

 private:
  int fd_ = -1;
  mutable bool locked_ = false;
};

// An error from errno, in the system category.
std::error_code last_os_error();
std::error_code os_error(int code);
// A write that took no bytes: "failed to write whole buffer".
std::error_code write_zero_error();
// "<system message> (os error N)": how I/O failures read in every message.
std::string io_error_text(std::error_code error);
// The failure as an error record: `io_error_text` as its message, its kind as its code:
// "not_found", "permission_denied", "already_exists", "timed_out", "invalid_input" or "other".
Error io_failure(std::error_code error);

// Reads from the current offset until end of file or until `limit` bytes have been read,
// retrying interrupted reads.
std::expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::size_t limit);
// The same for a regular file whose size the caller has just read from the descriptor, so that
// the buffer is sized without asking again; a file that grew since is still read to `limit`. A
// first read that returns just that size, one byte short of what it asked, is taken as the end.
std::expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::size_t limit,
                                                         std::uint64_t size_now);
// One read of up to `buffer.size()` bytes from the current offset, 0 at end of file; an
// interrupted read is retried.
std::expected<std::size_t, std::error_code> read_some(const FileHandle& file, std::span<char> buffer);
// The same at `offset`, the file's own offset left where it is.
std::expected<std::size_t, std::error_code> read_some_at(const FileHandle& file, std::span<char> buffer,
                                                         std::uint64_t offset);
// Reads at `offset` without moving the file offset until `buffer` is full or the file ends;
// the bytes read (fewer than the buffer only at the end). Interrupted reads are retried.
std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::uint64_t offset,
                                                    std::span<char> buffer);
// Writes every byte, retrying interrupted writes; a write that takes no bytes fails.
std::expected<void, std::error_code> write_all(const FileHandle& file, std::string_view bytes);
// Flushes the file's data and metadata to disk.
std::expected<void, std::error_code> sync_file(const FileHandle& file);
// Asks the kernel to start writing the file's dirty pages to disk now, without waiting for them
// and without flushing anything: a hint that lets the disk work while the caller goes on (a later
// `sync_file` still waits for every page). A file system that has nothing to write ignores it,
// and so does this call when the kernel refuses the hint.
void start_write_back(const FileHandle& file);

// How `copy_file_bytes` moved the bytes: the file system shared the source's blocks (a reflink:
// nothing written), the kernel copied them between the files, or they came through a buffer of
// ours (a file system or a pair of files the kernel cannot copy between).
enum class CopyMethod { clone, kernel_copy, buffered };
struct CopiedBytes {
  std::uint64_t bytes = 0;
  CopyMethod method = CopyMethod::buffered;
};

// Copies the bytes of `from` in [offset, offset + length) to the same offsets of `to` (a
// regular file open for writing), stopping early at the source's end; neither file's offset
// moves. The whole of a file from offset 0 is cloned when the file system offers it and the
// source holds at most `length` bytes, else copied by the kernel, else through a buffer. No
// data is flushed. Answers what was copied; `length` + 1 bytes asked of a file that has them
// tells its caller the source is larger than it allows.
std::expected<CopiedBytes, std::error_code> copy_file_bytes(const FileHandle& from, const FileHandle& to,
                                                            std::uint64_t offset, std::uint64_t length);

// The clone of `copy_file_bytes` alone: `to` (an empty regular file open for writing) shares the
// blocks of the whole of `from` when the file system offers it and `from` holds at most `length`
// bytes; the bytes `to` then holds (at most `length`), or nothing, with `to` unchanged, when the
// file system cannot clone between the two (the caller then copies the bytes itself).
std::expected<std::optional<std::uint64_t>, std::error_code> clone_whole_file(const FileHandle& from,
                                                                              const FileHandle& to,
                                                                              std::uint64_t length);

}  // namespace zorvik::platform
