#include "platform/file_handle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

namespace zorvik::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    locked_ = other.locked_;
    fd_ = other.release();
  }
  return *this;
}

int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  locked_ = false;
  return fd;
}

void FileHandle::close() noexcept {
  // The descriptor is gone even when close reports an error, so it is never closed twice.
  if (fd_ >= 0) {
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
  locked_ = false;
}

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }
std::error_code os_error(int code) { return std::error_code(code, std::system_category()); }

namespace {
// Failures that have no errno of their own.
class PlainIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }
  std::string message(int value) const override { return value == 1 ? "failed to write whole buffer" : "I/O failure"; }
};
const PlainIoCategory kPlainIo;

// A large read lands in memory no page of which has been touched yet. Faulting it in 4 KiB at a
// time costs far more than the read itself on a virtual machine (a 32 MiB file took 200-280 ms
// against 12 ms), so the buffer's whole 2 MiB stretches ask for huge pages before the first byte.
// Only advice: where the kernel has none to give, the read goes on as before.
void prefer_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

std::error_code write_zero_error() { return std::error_code(1, kPlainIo); }

std::string io_error_text(std::error_code error) {
  if (error.category() != std::system_category()) return error.message();
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Error io_failure(std::error_code error) {
  std::string_view code = "other";
  if (error == std::errc::no_such_file_or_directory) {
    code = "not_found";
  } else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    code = "permission_denied";
  } else if (error == std::errc::file_exists) {
    code = "already_exists";
  } else if (error == std::errc::timed_out) {
    code = "timed_out";
  } else if (error == std::errc::invalid_argument) {
    code = "invalid_input";
  }
  return tool_error_with_message(code, io_error_text(error));
}

std::expected<std::size_t, std::error_code> read_some(const FileHandle& file, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::size_t, std::error_code> read_some_at(const FileHandle& file, std::span<char> buffer,
                                                         std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(os_error(EOVERFLOW));
  for (;;) {
    const ssize_t got = ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::uint64_t offset,
                                                    std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = read_some_at(file, buffer.subspan(done), offset + done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

std::expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::size_t limit) {
  struct stat facts {};
  const bool regular = ::fstat(file.fd(), &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size > 0;
  return read_at_most(file, limit, regular ? static_cast<std::uint64_t>(facts.st_size) : 0);
}

std::expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::size_t limit,
                                                         std::uint64_t size_now) {
  // Room up front for what a regular file holds now (and the read that finds its end), so that a
  // file that does not grow is read straight into place: no growing, which would leave copies of
  // the bytes in freed memory, and no copy through a bounce buffer. Just that room: the small
  // private files read many times a turn (the identity, the grant) would otherwise each take and
  // wipe a buffer of tens of kilobytes. What reports no size gets a first block and grows.
  std::size_t room = std::min<std::size_t>(limit, 1 << 16);
  if (size_now > 0) room = size_now < limit ? static_cast<std::size_t>(size_now) + 1 : limit;
  std::string out;
  out.reserve(room);
  prefer_huge_pages(out.data(), out.capacity());
  while (out.size() < limit) {
    if (out.size() == out.capacity()) {
      // Grown since it was looked at: a larger buffer, and the old one wiped before it is freed.
      std::string larger;
      larger.reserve(std::min(limit, std::max<std::size_t>(out.capacity() * 2, 1 << 16)));
      prefer_huge_pages(larger.data(), larger.capacity());
      larger.append(out);
      explicit_bzero(out.data(), out.capacity());
      out = std::move(larger);
    }
    const std::size_t used = out.size();
    const std::size_t want = std::min(out.capacity() - used, limit - used);
    ssize_t got = 0;
    std::error_code error;
    out.resize_and_overwrite(used + want, [&](char* data, std::size_t) {
      got = ::read(file.fd(), data + used, want);
      if (got < 0) error = last_os_error();
      return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (error.value() == EINTR) continue;
      explicit_bzero(out.data(), out.capacity());  // what was read may be a secret
      return std::unexpected(error);
    }
    if (got == 0) break;
    // The first read asked for one byte more than the size the caller just read and came back
    // with exactly that size: a regular file's read stops short only at its end, so asking again
    // would only be told so.
    if (used == 0 && size_now > 0 && size_now < want && static_cast<std::uint64_t>(got) == size_now) break;
  }
  return out;
}

std::expected<void, std::error_code> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(file.fd(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (put == 0) return std::unexpected(write_zero_error());
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, std::error_code> sync_file(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return std::unexpected(last_os_error());
  return {};
}

void start_write_back(const FileHandle& file) {
  // Only a hint: the flush that follows decides durability, so a refusal changes nothing.
  (void)::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

// The errors with which the kernel says it cannot clone or copy between these two files, as
// opposed to a failure of the files themselves.
bool cannot_offload(int code) {
  return code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOTTY || code == ENOSYS || code == EBADF ||
         code == ETXTBSY;
}

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

}  // namespace

std::expected<std::optional<std::uint64_t>, std::error_code> clone_whole_file(const FileHandle& from,
                                                                              const FileHandle& to,
                                                                              std::uint64_t length) {
  struct stat facts {};
  if (::fstat(from.fd(), &facts) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) > length) return std::nullopt;
  if (::ioctl(to.fd(), FICLONE, from.fd()) != 0) {
    if (cannot_offload(errno)) return std::nullopt;
    return std::unexpected(last_os_error());
  }
  struct stat cloned {};
  if (::fstat(to.fd(), &cloned) != 0) return std::unexpected(last_os_error());
  auto bytes = static_cast<std::uint64_t>(cloned.st_size);
  // Grown between the look and the clone: what lies past the range is not the caller's.
  if (bytes > length) {
    if (::ftruncate(to.fd(), static_cast<off_t>(length)) != 0) return std::unexpected(last_os_error());
    bytes = length;
  }
  return bytes;
}

std::expected<CopiedBytes, std::error_code> copy_file_bytes(const FileHandle& from, const FileHandle& to,
                                                            std::uint64_t offset, std::uint64_t length) {
  CopiedBytes out;
  if (offset == 0) {
    auto cloned = clone_whole_file(from, to, length);
    if (!cloned) return std::unexpected(cloned.error());
    if (*cloned) {
      out.bytes = **cloned;
      out.method = CopyMethod::clone;
      return out;
    }
  }
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || length > kMaxOffset - offset) return std::unexpected(os_error(EOVERFLOW));
  auto in = static_cast<off_t>(offset);
  auto at = static_cast<off_t>(offset);
  bool offloaded = true;
  while (out.bytes < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - out.bytes, 1u << 30));
    const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), &at, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (out.bytes == 0 && cannot_offload(errno)) {
        offloaded = false;
        break;
      }
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    out.bytes += static_cast<std::uint64_t>(n);
  }
  if (offloaded) {
    out.method = CopyMethod::kernel_copy;
    return out;
  }
  out.method = CopyMethod::buffered;
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunkBytes)), '\0');
  while (out.bytes < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - out.bytes, buffer.size()));
    const ssize_t got = ::pread(from.fd(), buffer.data(), want, static_cast<off_t>(offset + out.bytes));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) break;
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(got)) {
      const ssize_t n = ::pwrite(to.fd(), buffer.data() + put, static_cast<std::size_t>(got) - put,
                                 static_cast<off_t>(offset + out.bytes + put));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) return std::unexpected(write_zero_error());
      put += static_cast<std::size_t>(n);
    }
    out.bytes += static_cast<std::uint64_t>(got);
  }
  return out;
}

}  // namespace zorvik::platform
