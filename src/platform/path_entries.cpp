#include "platform/path_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::platform {

namespace {
std::error_code errno_code() { return {errno, std::system_category()}; }
}  // namespace

std::expected<EntryKind, std::error_code> entry_kind_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_code());
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

std::expected<void, std::error_code> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return std::unexpected(errno_code());
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_code());
  return {};
}

}  // namespace zorvik::platform
