#include "platform/file_handle.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvik::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int FileHandle::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::close() noexcept {
  // The descriptor is gone even when close reports an error, so it is never closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }
std::error_code os_error(int code) { return std::error_code(code, std::system_category()); }

namespace {
// Failures that have no errno of their own.
class PlainIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }
  std::string message(int value) const override {
    return value == 1 ? "failed to write whole buffer" : "I/O failure";
  }
};
const PlainIoCategory kPlainIo;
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

std::expected<std::string, std::error_code> read_at_most(const FileHandle& file, std::size_t limit) {
  std::string out;
  // Room up front, so that growing never leaves copies of the bytes in freed memory.
  out.reserve(std::min<std::size_t>(limit, 1 << 16));
  char buffer[8192];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t got = ::read(file.fd(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_os_error();
      explicit_bzero(out.data(), out.capacity());  // what was read may be a secret
      explicit_bzero(buffer, sizeof buffer);
      return std::unexpected(error);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  explicit_bzero(buffer, sizeof buffer);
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

}  // namespace zorvik::platform
