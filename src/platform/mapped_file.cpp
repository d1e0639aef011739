/*
 * Maps a whole regular file read-only and reports its identity, so that a caller can tell whether
 * a file has changed since it was mapped. open() checks and measures the file through one
 * descriptor, then hands the mapping to a move-only object that unmaps it. A null data pointer
 * means that nothing is mapped, which covers empty files and moved-from objects alike.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "platform/file_handle.h"

namespace zorvik::platform {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return identity_of(st);
}

std::expected<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // check below then refuses it.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(last_os_error());
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file becomes a null pointer that the destructor
  // skips.
  if (size == 0) return MappedFile(nullptr, 0, identity_of(st));
  // Populated at once: the caller reads every page, and one call maps them all.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(), 0);
  if (data == MAP_FAILED) return std::unexpected(last_os_error());
  // The mapping outlives the descriptor, so the handle may go away on return.
  return MappedFile(static_cast<const std::byte*>(data), size, identity_of(st));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), identity_(other.identity_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its pointer and size are overwritten.
    if (data_ != nullptr) munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    identity_ = other.identity_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace zorvik::platform
