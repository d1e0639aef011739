// A whole file mapped read-only into memory. Used where a large file is read in full on every
// call and copying it through read() would cost more than the work done on it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace zorvik::platform {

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

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zorvik::platform
