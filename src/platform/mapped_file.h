// A whole file mapped read-only into memory. Used where a large file is read in full on every
// call and copying it through read() would cost more than the work done on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace zorvik::platform {

// Which file, in which state: the device and inode, the size, and the time of its last change
// (set by the kernel on every write, never by a program).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at `path` now (a final link itself, not followed).
std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

class MappedFile {
 public:
  // Maps the regular file at `path` (a final link is not followed) as it is now. The mapping
  // keeps the file's content even when the name is later replaced or removed. An empty file
  // maps to no bytes.
  static std::expected<MappedFile, std::error_code> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // The identity of the file as it was mapped.
  const FileIdentity& identity() const { return identity_; }

 private:
  MappedFile(const std::byte* data, std::size_t size, FileIdentity identity)
      : data_(data), size_(size), identity_(identity) {}
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  FileIdentity identity_;
};

}  // namespace zorvik::platform
