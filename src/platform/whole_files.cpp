/*
 * Reads files whole within a byte bound and creates new ones without replacing an existing name,
 * with failures returned as errno codes. Both public reads share one helper and differ only in
 * refusing what is not a regular file. The private write and the removal work on a name inside an
 * open folder handle.
 */
#include "platform/whole_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "platform/owner_only_files.h"

namespace zorvik::platform {

namespace {

std::expected<std::string, std::error_code> whole_file_within(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes, bool regular_only) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(last_os_error());
  // Asked of the open descriptor, so the checks hold for the very file that is read even if the
  // path is renamed meanwhile.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  if (regular_only && !S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  // A size of 0 passes, since files under /proc report 0 and still have content; the read's own
  // limit bounds those.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(os_error(EFBIG));
  // Clamped, not cast: with a 32-bit size_t, a bound of 2^32 + 1 would otherwise become 1.
  const std::size_t limit = max_bytes < std::numeric_limits<std::size_t>::max()
                                ? static_cast<std::size_t>(max_bytes)
                                : std::numeric_limits<std::size_t>::max();
  return read_at_most(file, limit);
}

}  // namespace

std::expected<std::string, std::error_code> read_file_within(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes) {
  return whole_file_within(path, max_bytes, false);
}

std::expected<std::string, std::error_code> read_regular_file_within(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes) {
  return whole_file_within(path, max_bytes, true);
}

std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file) return std::unexpected(last_os_error());
  return file;
}

std::expected<void, std::error_code> write_new_private_file(const FileHandle& folder, const std::string& name,
                                                            std::string_view bytes) {
  auto file = create_new_private_file(folder, name);
  if (!file) return std::unexpected(file.error());
  // Reached only after our own exclusive create, so the removal does not hit a file that was there
  // before.
  if (auto written = write_all(*file, bytes); !written) {
    (void)unlink_entry(folder, name);
    return std::unexpected(written.error());
  }
  return {};
}

std::expected<void, std::error_code> remove_file_in(const FileHandle& folder, const std::string& name) {
  auto removed = unlink_entry(folder, name);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) return removed;
  return {};
}

}  // namespace zorvik::platform
