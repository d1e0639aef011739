#include "platform/owner_only_files.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvik::platform {

namespace {

constexpr int kCloexec = O_CLOEXEC | O_NOCTTY;

DescriptorFacts::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return DescriptorFacts::Kind::regular;
  if (S_ISDIR(mode)) return DescriptorFacts::Kind::directory;
  if (S_ISLNK(mode)) return DescriptorFacts::Kind::symlink;
  return DescriptorFacts::Kind::other;
}

// Whether the descriptor's attribute names include an access list of either kind; true also when
// the names cannot be listed or do not fit the buffer, so that the caller asks the lists
// themselves.
std::expected<bool, std::error_code> acl_names_listed(int fd) {
  char names[512];
  const ssize_t n = flistxattr(fd, names, sizeof(names));
  if (n < 0) {
    // No listing (ENOTSUP also where a file system has no listing call of its own) or one too
    // long: the lists themselves are asked.
    if (errno == ENOTSUP || errno == ERANGE) return true;
    return std::unexpected(last_os_error());
  }
  constexpr std::string_view kPrefix = "system.posix_acl_";
  for (std::string_view rest(names, static_cast<std::size_t>(n)); !rest.empty();) {
    const std::size_t end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    if (name.starts_with(kPrefix)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

DescriptorFacts facts_of_stat(const struct stat& st) {
  DescriptorFacts f;
  f.kind = kind_of(st.st_mode);
  f.owner = st.st_uid;
  f.permission_bits = st.st_mode & 07777;
  f.link_count = st.st_nlink;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  f.changed = FileTime{static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
  return f;
}

FileStamp stamp_of(const DescriptorFacts& facts) {
  return FileStamp{facts.device, facts.inode, facts.size, facts.modified, facts.changed};
}

bool stamp_is_settled(const FileStamp& stamp) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return stamp.changed.seconds < now.count() - 1;
}

FileTime file_change_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return FileTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

bool file_time_settled_before(const FileTime& time, const FileTime& clock) {
  if (time.nanoseconds == 0) return time.seconds < clock.seconds - 1;
  // A tick is 10 ms at the coarsest kernel setting; twice that leaves room for the rounding of a
  // file system that keeps less than nanoseconds.
  constexpr std::int64_t kMarginNanoseconds = 20'000'000;
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  if (time.seconds < clock.seconds - 1) return true;
  if (time.seconds > clock.seconds) return false;
  const std::int64_t gap = (clock.seconds - time.seconds) * kPerSecond +
                           (static_cast<std::int64_t>(clock.nanoseconds) - static_cast<std::int64_t>(time.nanoseconds));
  return gap > kMarginNanoseconds;
}

bool others_may_write(const DescriptorFacts& facts, uid_t user) {
  return facts.owner != user || (facts.permission_bits & (S_IWGRP | S_IWOTH)) != 0 || facts.extended_acl;
}

namespace {

// Drops O_NONBLOCK once the open has passed the point where a FIFO could block it.
std::expected<FileHandle, std::error_code> blocking(FileHandle file) {
  const int flags = fcntl(file.fd(), F_GETFL);
  if (flags < 0 || fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_os_error());
  }
  return file;
}

std::expected<void, std::error_code> remove_acl_xattr(int fd, const char* name) {
  if (fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// A default access list of the folder is copied onto a new file (masked to nothing by the
// creation mode); the file keeps only its own entries. The creation mode also passed through
// the umask; it is set exactly. Then the file is locked against readers.
std::expected<void, std::error_code> make_exact_and_lock(const FileHandle& file) {
  ZORVIK_TRY(remove_acl_xattr(file.fd(), "system.posix_acl_access"));
  if (fchmod(file.fd(), S_IRUSR | S_IWUSR) != 0) return std::unexpected(last_os_error());
  if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_os_error());
  file.note_locked();
  return {};
}

std::expected<void, std::error_code> link_by_descriptor(const FileHandle& file, const FileHandle& parent,
                                                        const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
  if (linkat(AT_FDCWD, self.c_str(), parent.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return std::unexpected(last_os_error());
}

// The new file, or the error that ends the creation; none when this file system or this
// system cannot make and link a nameless file, so the caller creates it by name instead.
std::optional<std::expected<FileHandle, std::error_code>> create_nameless_then_link(const FileHandle& parent,
                                                                                    const std::string& name) {
  auto made = create_nameless_private_file(parent);
  if (!made || !*made) return made;
  auto linked = link_by_descriptor(**made, parent, name);
  if (linked) return made;
  // Without /proc, or where linking through it is refused, creation by name still works.
  if (nameless_link_unsupported(linked.error())) return std::nullopt;
  return std::unexpected(linked.error());
}

}  // namespace

bool nameless_link_unsupported(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::operation_not_permitted ||
         error == std::errc::operation_not_supported;
}

std::optional<std::expected<FileHandle, std::error_code>> create_nameless_private_file(const FileHandle& parent) {
  FileHandle file(openat(parent.fd(), ".", O_TMPFILE | O_RDWR | kCloexec, S_IRUSR | S_IWUSR));
  if (!file) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::unexpected(last_os_error());
  }
  ZORVIK_TRY(make_exact_and_lock(file));
  return file;
}

std::expected<void, std::error_code> link_nameless_file(const FileHandle& file, const FileHandle& parent,
                                                        const std::string& name) {
  // Its bytes are all there: a reader that finds the name must not find it locked.
  if (flock(file.fd(), LOCK_UN) != 0) return std::unexpected(last_os_error());
  file.note_unlocked();
  return link_by_descriptor(file, parent, name);
}

uid_t effective_user() { return geteuid(); }

std::expected<FileHandle, std::error_code> create_new_private_file(const FileHandle& parent, const std::string& name) {
  // Made nameless first, so that it is owner-only and locked before anyone can open it by
  // name; the link then fails when the name exists, as an exclusive create does.
  if (auto nameless = create_nameless_then_link(parent, name)) return std::move(*nameless);
  // Where nameless files cannot be made or linked, the file is created by name and locked
  // right after; a reader can slip in only in between.
  FileHandle file(
      openat(parent.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kCloexec, S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(last_os_error());
  auto ready = make_exact_and_lock(file);
  if (!ready) {
    unlinkat(parent.fd(), name.c_str(), 0);
    return std::unexpected(ready.error());
  }
  return file;
}

std::expected<FileHandle, std::error_code> open_directory(const std::filesystem::path& path) {
  FileHandle dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kCloexec));
  if (!dir) return std::unexpected(last_os_error());
  return dir;
}

std::expected<FileHandle, std::error_code> open_directory_following(const std::filesystem::path& path) {
  FileHandle dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | kCloexec));
  if (!dir) return std::unexpected(last_os_error());
  return dir;
}

std::expected<FileHandle, std::error_code> open_existing_nofollow(const std::filesystem::path& path, bool write) {
  FileHandle file(open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | kCloexec));
  if (!file) return std::unexpected(last_os_error());
  return blocking(std::move(file));
}

std::expected<FileHandle, std::error_code> open_file_in_folder(const FileHandle& folder, const std::string& name) {
  FileHandle file(openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kCloexec));
  if (!file) return std::unexpected(last_os_error());
  return blocking(std::move(file));
}

std::expected<FileHandle, std::error_code> open_private_for_append(const std::filesystem::path& path) {
  FileHandle file(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | kCloexec, S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(last_os_error());
  return blocking(std::move(file));
}

std::expected<FileHandle, std::error_code> open_for_metadata_change(const std::filesystem::path& path) {
  return open_existing_nofollow(path, false);
}

std::expected<DescriptorFacts, std::error_code> describe(const FileHandle& file) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  DescriptorFacts facts = facts_of_stat(st);
  if (facts.kind == DescriptorFacts::Kind::directory) {
    // A folder can carry two lists, its own and the default its new entries inherit. One listing
    // of its attribute names tells when it has neither (the common case: two questions saved);
    // when a name is there, or the listing does not fit, the lists themselves decide.
    const auto listed = acl_names_listed(file.fd());
    if (!listed) return std::unexpected(listed.error());
    if (*listed) {
      const int extended = acl_extended_fd(file.fd());
      if (extended < 0 && errno != ENOTSUP) return std::unexpected(last_os_error());
      facts.extended_acl = extended > 0;
    }
  } else if (facts.kind == DescriptorFacts::Kind::regular) {
    // Only a folder can carry a default access list (the kernel refuses one on anything else),
    // so a file's access list is all there is to ask: extended when it holds more than the
    // owner, group and other entries that the mode bits already say.
    constexpr ssize_t kBaseAclBytes = 4 + 3 * 8;  // the list's header and three entries
    const ssize_t size = fgetxattr(file.fd(), "system.posix_acl_access", nullptr, 0);
    if (size < 0 && errno != ENODATA && errno != ENOTSUP) return std::unexpected(last_os_error());
    facts.extended_acl = size > kBaseAclBytes;
  }
  return facts;
}

std::expected<DescriptorFacts, std::error_code> describe_entry(const FileHandle& parent, const std::string& name) {
  struct stat st {};
  if (fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_os_error());
  }
  return facts_of_stat(st);
}

std::expected<void, std::error_code> try_lock_exclusive(const FileHandle& file) {
  if (flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_os_error());
  file.note_locked();
  return {};
}

std::expected<void, std::error_code> try_lock_shared(const FileHandle& file) {
  if (flock(file.fd(), LOCK_SH | LOCK_NB) != 0) return std::unexpected(last_os_error());
  file.note_locked();
  return {};
}

std::expected<void, std::error_code> unlink_entry(const FileHandle& parent, const std::string& name) {
  if (unlinkat(parent.fd(), name.c_str(), 0) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> sync_directory(const FileHandle& parent) {
  if (fsync(parent.fd()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> make_owner_only(const FileHandle& file, mode_t mode) {
  if (fchown(file.fd(), geteuid(), static_cast<gid_t>(-1)) != 0) return std::unexpected(last_os_error());
  ZORVIK_TRY(remove_acl_xattr(file.fd(), "system.posix_acl_access"));
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) {
    ZORVIK_TRY(remove_acl_xattr(file.fd(), "system.posix_acl_default"));
  }
  if (fchmod(file.fd(), mode) != 0) return std::unexpected(last_os_error());
  return {};
}

namespace {

// One new folder of create_private_directories; an entry another writer made meanwhile counts as
// made when it is a folder.
std::expected<bool, std::error_code> make_private_folder(const std::filesystem::path& path) {
  if (mkdir(path.c_str(), S_IRWXU) == 0) {
    // The umask may have taken bits away; a new folder is exactly 0700.
    if (chmod(path.c_str(), S_IRWXU) != 0) return std::unexpected(last_os_error());
    return true;
  }
  if (errno == ENOENT) return false;
  if (errno != EEXIST) return std::unexpected(last_os_error());
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return true;
}

}  // namespace

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path) {
  // A path that already resolves to a folder has every ancestor in place as a folder (resolving
  // it went through each), which is all the walk below would find out, one call per level.
  if (struct stat whole{}; !path.empty() && stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return {};
  // Made from the deepest folder up only as far as one is missing: usually only the last one is,
  // and the folders above it are not asked about one by one.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path;;) {
    auto made = make_private_folder(at);
    if (!made) return std::unexpected(made.error());
    if (*made) break;
    std::filesystem::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::unexpected(os_error(ENOENT));
    missing.push_back(std::move(at));
    at = std::move(parent);
  }
  for (auto below = missing.rbegin(); below != missing.rend(); ++below) {
    auto made = make_private_folder(*below);
    if (!made) return std::unexpected(made.error());
    // Its parent was just made or found: a folder gone again meanwhile fails the whole call.
    if (!*made) return std::unexpected(os_error(ENOENT));
  }
  return {};
}

std::expected<void, std::error_code> prepare_private_file(const std::filesystem::path& path) {
  FileHandle file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | kCloexec, S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(last_os_error());
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  if (st.st_uid != geteuid()) return std::unexpected(os_error(EPERM));
  ZORVIK_TRY(remove_acl_xattr(file.fd(), "system.posix_acl_access"));
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(file.fd(), st.st_mode & S_IRWXU) != 0)
    return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace zorvik::platform

namespace zorvik::platform {

std::expected<DescriptorFacts, std::error_code> describe_path(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return std::unexpected(last_os_error());
  }
  return facts_of_stat(st);
}

std::expected<FileHandle, std::error_code> open_for_locked_reading(const std::filesystem::path& path) {
  FileHandle file(open(path.c_str(), O_RDONLY | O_NONBLOCK | kCloexec));
  if (!file) return std::unexpected(last_os_error());
  auto ready = ZORVIK_TRY(blocking(std::move(file)));
  // A file that appeared a moment ago may still be being written by its creator.
  for (int attempt = 0;; ++attempt) {
    if (flock(ready.fd(), LOCK_SH | LOCK_NB) == 0) {
      ready.note_locked();
      break;
    }
    if (errno != EWOULDBLOCK || attempt >= 200) return std::unexpected(last_os_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto ready = ZORVIK_TRY(open_for_locked_reading(path));
  return read_at_most(ready, static_cast<std::size_t>(-1));
}

}  // namespace zorvik::platform

namespace zorvik::platform {
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}
}  // namespace zorvik::platform
