/*
 * Lists, reads, inspects and removes files and folders on Linux, mostly through open descriptors,
 * so that later steps act on what was opened and not on whatever a path names by then. Path-based
 * readers open first and pass the descriptor on: read_regular_file opens without blocking, then
 * read_open_regular_file checks the kind before taking any bytes. Folder loops hand their
 * descriptor to a DIR stream, which owns it from then on. Failures come back as values, either a
 * bare system error code or an Error carrying what was attempted.
 */
#include "platform/folder_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"

namespace zorvik::platform {

namespace {

// The result is an unexpected value, so one helper serves functions whatever their success type;
// callers that must clean up first take the Error out with error() and return it later.
std::unexpected<Error> os_error(std::string_view what, int err) {
  return fail(tool_error_io(what, std::error_code(err, std::generic_category())));
}

}  // namespace

FolderResult list_folder(const std::filesystem::path& folder) {
  FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd() < 0) return os_error("open " + folder.string(), errno);
  DIR* dir = ::fdopendir(fd.fd());
  if (dir == nullptr) return os_error("list " + folder.string(), errno);
  // Released only once fdopendir has succeeded: before that the handle still owns the descriptor,
  // afterwards a second close could hit an unrelated file that got the same number. The plain
  // number stays usable for fstatat until closedir.
  const int dir_fd = fd.release();  // closedir closes it now
  std::vector<FolderEntry> entries;
  std::optional<Error> failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and
    // fstatat in the previous round may have left a value there.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = os_error("list " + folder.string(), errno).error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    EntryKind kind = EntryKind::other;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        kind = EntryKind::symlink;
      } else if (S_ISDIR(st.st_mode)) {
        kind = EntryKind::directory;
      }
    } else {
      // An entry that cannot be inspected fails the whole listing, even one deleted since readdir
      // gave its name. The loop is left by break so that closedir still runs.
      failure = os_error("stat " + std::string(name), errno).error();
      break;
    }
    entries.push_back({std::string(name), kind});
  }
  ::closedir(dir);
  if (failure) return fail(std::move(*failure));
  // Plain byte order, independent of locale: "10" comes before "9", and "Z" before "a".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<std::vector<std::string>, std::error_code> names_in_folder(const FileHandle& folder) {
  // A descriptor of its own, so that closing the listing leaves the caller's open.
  FileHandle copy(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (copy.fd() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The copy shares the caller's read position: the listing starts from the top either way.
  if (::lseek(copy.fd(), 0, SEEK_SET) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  DIR* dir = ::fdopendir(copy.fd());
  if (dir == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  copy.release();  // closedir closes it now
  std::vector<std::string> names;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Zero at the regular end of the folder, otherwise the readdir error; in that case the names
      // gathered so far are dropped, so a caller never takes a partial list for a full one.
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (failure != 0) return std::unexpected(std::error_code(failure, std::generic_category()));
  return names;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free after copying it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error("resolve " + path.string(), errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Result<FileHandle> open_nested_file_no_links(const FileHandle& folder, std::string_view child,
                                             std::string_view file_name) {
  const std::string child_name(child);
  // O_NOFOLLOW guards only the last component, so child and file_name must each be a single name:
  // with "a/b" a link at "a" would be followed. Opening the file relative to this descriptor keeps
  // it in the folder opened here, even if child is renamed or replaced between the two calls.
  FileHandle dir(::openat(folder.fd(), child_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd() < 0) return os_error("open " + child_name, errno);
  const std::string leaf(file_name);
  // O_NONBLOCK: a FIFO in place of the file must not hang the reader; the read then refuses it.
  FileHandle file(::openat(dir.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return os_error("open " + leaf, errno);
  return file;
}

std::expected<DescriptorFacts, std::error_code> stat_under(const FileHandle& folder, const std::string& relative,
                                                           bool follow_final_link) {
  struct stat st {};
  // The flag concerns the last component only; links earlier in relative are followed either way.
  if (::fstatat(folder.fd(), relative.c_str(), &st, follow_final_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_os_error());
  }
  return facts_of_stat(st);
}

std::expected<FileHandle, std::error_code> open_file_for_reading(const std::filesystem::path& file) {
  FileHandle fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd() < 0) return std::unexpected(last_os_error());
  return fd;
}

Result<std::string> read_open_regular_file(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_error("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail(tool_error_io_text("not a regular file"));
  std::string out;
  // The size is only a hint that saves reallocations. The loop reads until read returns 0, so a
  // file that grows or shrinks meanwhile yields what was actually read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& file) {
  auto fd = open_file_for_reading(file);
  if (!fd) return os_error("open " + file.string(), fd.error().value());
  return read_open_regular_file(*fd);
}

std::expected<bool, std::error_code> on_kernel_pseudo_file_system(const std::filesystem::path& path) {
  // configfs, fusectl and mqueue have no name in the kernel's public header.
  static constexpr std::array<std::uint32_t, 17> kPseudo = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC,  TRACEFS_MAGIC,  SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,       PSTOREFS_MAGIC, EFIVARFS_MAGIC, SELINUX_MAGIC,
      NSFS_MAGIC,         BINFMTFS_MAGIC,      0x62656570U,        0x65735543U,    0x19800202U};
  // O_PATH designates the entry without opening its contents, which is enough for fstatfs; with
  // O_NOFOLLOW a final link is itself designated.
  FileHandle fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd() < 0) return std::unexpected(last_os_error());
  struct statfs st {};
  if (::fstatfs(fd.fd(), &st) != 0) return std::unexpected(last_os_error());
  // f_type is signed and its width depends on the architecture; comparing as 32 unsigned bits
  // keeps a constant with its top bit set from being missed as a negative number.
  const auto type = static_cast<std::uint32_t>(st.f_type);
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

Result<void> remove_tree(const std::filesystem::path& folder, const std::function<std::optional<Error>()>& may_continue,
                         std::uint64_t& removed) {
  removed = 0;
  // One frame per open level, from folder at the bottom to the one being emptied on top, so a tree
  // nested five deep holds five descriptors at once. An explicit stack keeps deep trees from using
  // up the call stack.
  struct Frame {
    DIR* dir = nullptr;
    std::string name;  // in the folder below it on the stack; empty for `folder` itself
    std::filesystem::path path;
  };
  std::vector<Frame> stack;
  const auto close_all = [&stack] {
    for (Frame& frame : stack) ::closedir(frame.dir);
    stack.clear();
  };
  const auto give_up = [&](std::string_view what, const std::filesystem::path& where, int err) {
    close_all();
    return os_error(std::string(what) + " " + where.string(), err);
  };
  const auto open_folder = [&](int parent, const char* name, std::filesystem::path path,
                               std::string entry) -> std::optional<int> {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    stack.push_back(Frame{dir, std::move(entry), std::move(path)});
    return std::nullopt;
  };
  if (auto err = open_folder(AT_FDCWD, folder.c_str(), folder, "")) return give_up("open", folder, *err);

  while (!stack.empty()) {
    // Taken anew each round, because open_folder pushes onto the vector and may move the frames;
    // top must not be used after a successful push.
    Frame& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) return give_up("list", top.path, errno);
      // Everything in it is gone: the folder itself goes next.
      if (auto stop = may_continue()) {
        close_all();
        return fail(std::move(*stop));
      }
      // Copied out because pop_back destroys the frame. The pop must precede the removal, so that
      // stack.back() is the parent the name is relative to; with no parent left, folder itself
      // goes by its path.
      const std::filesystem::path path = top.path;
      const std::string name = top.name;
      ::closedir(top.dir);
      stack.pop_back();
      const int failed =
          stack.empty() ? ::rmdir(path.c_str()) : ::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR);
      if (failed != 0) return give_up("delete", path, errno);
      // A folder holding file f and subfolder s with file g ends at 4: f, g, s and the folder,
      // each subfolder counted after its contents.
      ++removed;
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int at = ::dirfd(top.dir);
    struct stat st {};
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return give_up("inspect", top.path / name, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const std::string entry_name(name);
      if (auto err = open_folder(at, entry_name.c_str(), top.path / name, entry_name)) {
        // A failed open pushed nothing, so the top frame is still the parent of the entry.
        return give_up("open", stack.back().path / entry_name, *err);
      }
      continue;
    }
    if (auto stop = may_continue()) {
      close_all();
      return fail(std::move(*stop));
    }
    // Without AT_REMOVEDIR this removes a link itself, not its target, and refuses a folder put in
    // place of the entry since the fstatat.
    if (::unlinkat(at, entry->d_name, 0) != 0 && errno != ENOENT) return give_up("delete", top.path / name, errno);
    ++removed;
  }
  return {};
}

bool remove_private_folder_holding_only(const std::filesystem::path& folder, std::span<const std::string_view> names) {
  const auto handle = open_directory(folder);
  if (!handle || !verify_owner_only(*handle)) return false;
  // One more than allowed is enough to decide: with two names at most three entries are read, and
  // a third proves a stranger without listing a huge folder.
  const auto entries = list_folder_entries(*handle, names.size() + 1);
  if (!entries || entries->size() > names.size()) return false;
  for (const auto& entry : *entries)
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) return false;
  // A separate pass after all names have been checked, so an unexpected entry is found before
  // anything is deleted.
  for (const auto& entry : *entries)
    if (!unlink_entry(*handle, entry.name)) return false;
  // rmdir takes only an empty folder, so an entry added since the listing makes this false instead
  // of being lost.
  return ::rmdir(folder.c_str()) == 0;
}

}  // namespace zorvik::platform
