#include "platform/folder_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

namespace {

std::unexpected<Error> os_error(std::string_view what, int err) {
  return fail(tool_error_io(what, std::error_code(err, std::generic_category())));
}

// Reads an open descriptor that must be a regular file.
Result<std::string> read_open_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail(tool_error_io_text("not a regular file"));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

FolderResult list_folder(const std::filesystem::path& folder) {
  FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd() < 0) return os_error("open " + folder.string(), errno);
  DIR* dir = ::fdopendir(fd.fd());
  if (dir == nullptr) return os_error("list " + folder.string(), errno);
  const int dir_fd = fd.release();  // closedir closes it now
  std::vector<FolderEntry> entries;
  std::optional<Error> failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = os_error("list " + folder.string(), errno).error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    EntryKind kind = EntryKind::other;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        kind = EntryKind::symlink;
      } else if (S_ISDIR(st.st_mode)) {
        kind = EntryKind::directory;
      }
    } else {
      failure = os_error("stat " + std::string(name), errno).error();
      break;
    }
    entries.push_back({std::string(name), kind});
  }
  ::closedir(dir);
  if (failure) return fail(std::move(*failure));
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error("resolve " + path.string(), errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> read_nested_file_no_links(const std::filesystem::path& folder, std::string_view child,
                                              std::string_view file_name) {
  FileHandle root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd() < 0) return os_error("open " + folder.string(), errno);
  const std::string child_name(child);
  FileHandle dir(::openat(root.fd(), child_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd() < 0) return os_error("open " + child_name, errno);
  const std::string leaf(file_name);
  // O_NONBLOCK: a FIFO in place of the file must not hang the reader; fstat then refuses it.
  FileHandle file(::openat(dir.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return os_error("open " + leaf, errno);
  return read_open_regular(file.fd());
}

Result<std::string> read_regular_file(const std::filesystem::path& file) {
  FileHandle fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd() < 0) return os_error("open " + file.string(), errno);
  return read_open_regular(fd.fd());
}

}  // namespace zorvik::platform
