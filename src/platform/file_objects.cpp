/*
 * Turns paths into descriptors and then works through those descriptors, so that facts, attributes
 * and times are read from and written to the object that was opened, even if its name changes
 * meanwhile. The opening functions differ in which links they follow: none on the way, none at the
 * last name, or all of them while resolving a real path. What they return feeds the functions that
 * take a file or a folder handle, the latter naming entries relative to that folder. Failures come
 * back as the errno of the failing call, with a few translated.
 */
#include "platform/file_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zorvik::platform {

namespace {

// Reading and writing go through this one attribute, so an ACL is carried as the kernel's own
// bytes and never parsed here.
constexpr const char* kAccessAclName = "system.posix_acl_access";

FileTime time_of(const struct statx_timestamp& stamp) {
  return FileTime{static_cast<std::int64_t>(stamp.tv_sec), stamp.tv_nsec};
}

WalkEntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntryKind::file;
  if (S_ISDIR(mode)) return WalkEntryKind::directory;
  if (S_ISLNK(mode)) return WalkEntryKind::symlink;
  return WalkEntryKind::other;
}

// For `read`, O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one. `designation` uses O_PATH, which needs no read
// permission on the object but gives a descriptor that cannot read its contents.
int flags_of(LinkFreeOpen how) {
  switch (how) {
    case LinkFreeOpen::read:
      return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    case LinkFreeOpen::folder:
      return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    case LinkFreeOpen::designation:
      return O_PATH | O_CLOEXEC;
  }
  // Reached only by a value outside the enumerators, which gets the flags that grant least.
  return O_PATH | O_CLOEXEC;
}

// The names of an absolute path below the root; "." and ".." are refused (EINVAL) rather than
// resolved, so that what is opened is exactly what the path spells.
std::expected<std::vector<std::string>, std::error_code> names_below_root(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(os_error(EINVAL));
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.native();
    // A trailing slash yields an empty last part: "/srv/data/" gives "srv", "data" and "", of
    // which the first two are kept.
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::unexpected(os_error(EINVAL));
    names.push_back(name);
  }
  return names;
}

// The walk by hand: every folder on the way opened with O_NOFOLLOW relative to the one before.
std::expected<FileHandle, std::error_code> open_by_components(const std::vector<std::string>& names, int flags) {
  // O_PATH on the folders asks only for search permission, so a folder that may be crossed but not
  // listed does not stop the walk.
  FileHandle at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(last_os_error());
  // The last name is left for the open below, which uses the caller's flags: for "a", "b", "c" the
  // loop opens "a" and "b". Writing `i + 1` rather than `size() - 1` keeps an empty list from
  // wrapping around.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    FileHandle next(::openat(at.fd(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_os_error());
    at = std::move(next);
  }
  // The path "/" has no names, so "." reopens the root with the requested flags.
  FileHandle out(::openat(at.fd(), names.empty() ? "." : names.back().c_str(), flags | O_NOFOLLOW));
  if (!out) return std::unexpected(last_os_error());
  return out;
}

}  // namespace

std::expected<FileHandle, std::error_code> open_without_links(const std::filesystem::path& path, LinkFreeOpen how) {
  // Checked before either route is tried, because openat2 would itself resolve "..", and a
  // relative path would start from the current folder.
  auto names = ZORVIK_TRY(names_below_root(path));
  const int flags = flags_of(how);
  // Zeroed because openat2 refuses a non-zero mode when the flags create nothing.
  open_how request{};
  request.flags = static_cast<std::uint64_t>(flags);
  request.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &request, sizeof(request));
  if (fd >= 0) return FileHandle(static_cast<int>(fd));
  // Only a kernel or a sandbox without openat2 takes the slower walk.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(last_os_error());
  return open_by_components(names, flags);
}

// Walks from the root one name at a time, creating what is missing, and returns the last folder.
// `mode` is narrowed by the umask and applies only to folders made here; existing ones keep
// theirs. Folders made before a later failure stay behind.
std::expected<FileHandle, std::error_code> open_or_create_folders_without_links(const std::filesystem::path& path,
                                                                                mode_t mode) {
  auto names = ZORVIK_TRY(names_below_root(path));
  FileHandle at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(last_os_error());
  for (const std::string& name : names) {
    FileHandle next(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      // EEXIST means someone else made the name after the first open. That is accepted, since the
      // reopen with O_DIRECTORY and O_NOFOLLOW still fails unless a real folder is there.
      if (::mkdirat(at.fd(), name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
      next = FileHandle(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return std::unexpected(last_os_error());
    // The move assignment closes the parent, so the walk keeps no more than two descriptors open
    // however deep the path.
    at = std::move(next);
  }
  return at;
}

std::expected<std::string, std::error_code> descriptor_path(const FileHandle& file, std::size_t limit) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.fd());
  // readlink cuts a long name short without reporting it. The extra byte reveals this: with a
  // limit of 4096, a result of 4097 means the name did not fit.
  std::string buffer(limit + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(last_os_error());
  if (static_cast<std::size_t>(n) > limit) return std::unexpected(os_error(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Accepts only a spelling with nothing left to normalise, because `resolve_path` hands such a path
// back unchanged. "/a/b" and "/" pass; "/a/", "/a//b" and "/a/../b" do not. An embedded NUL is
// refused because the system call would stop reading there.
bool is_plain_absolute_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) return false;
  if (text.size() == 1) return true;
  if (text.back() == '/') return false;
  std::size_t start = 1;
  while (start <= text.size()) {
    // `find` gives npos for the last name, and the minimum turns it into the end of the text. In
    // "/a/b" the names are [1, 2) and [3, 4); `start` then becomes 5, past the size of 4, and the
    // loop ends.
    const std::size_t stop = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, stop - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = stop + 1;
  }
  return true;
}

std::expected<ResolvedPath, std::error_code> resolve_path(const std::filesystem::path& path) {
  // A path in plain absolute form that the kernel walks without meeting a link names just what it
  // reaches (no link moved the walk, no "." or ".." is left to resolve), so one open answers and
  // the descriptor need not be named.
  if (is_plain_absolute_path(path.native())) {
    open_how request{};
    request.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC);
    request.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &request, sizeof(request));
    if (fd >= 0) return ResolvedPath{FileHandle(static_cast<int>(fd)), path};
    // Stopped at a missing name or a non-folder before any link: so would the walk that follows
    // links. A link on the way, or a kernel without openat2, takes the naming below.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(last_os_error());
  }
  // The kernel resolves the whole path in one open and names what it reached: three system
  // calls where resolving component by component takes one or two for each name.
  FileHandle reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!reached) return std::unexpected(last_os_error());
  // Objects without a path, such as pipes, are named like "pipe:[123]", so only a name starting
  // with a slash is taken.
  if (auto named = descriptor_path(reached, PATH_MAX); named && named->starts_with('/')) {
    return ResolvedPath{std::move(reached), std::filesystem::path(std::move(*named))};
  }
  // Without /proc, the C library's resolution.
  char* resolved = ::realpath(path.c_str(), nullptr);
  // Called with a null buffer, realpath allocates the result with malloc, hence the `free` once it
  // has been copied into `out`.
  if (resolved == nullptr) return std::unexpected(last_os_error());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return ResolvedPath{std::move(reached), std::move(out)};
}

// The descriptor is closed on return, so the name is only what was true at that moment; use
// `resolve_path` to keep hold of the object.
std::expected<std::filesystem::path, std::error_code> real_path_of(const std::filesystem::path& path) {
  auto resolved = ZORVIK_TRY(resolve_path(path));
  return std::move(resolved.real);
}

// O_NOFOLLOW covers the last name only: a link there fails with ELOOP, while links among the
// folders before it are followed. The kind of object is not checked, and O_NONBLOCK keeps a FIFO
// from stalling the open.
std::expected<FileHandle, std::error_code> open_for_reading_nofollow(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(last_os_error());
  return file;
}

// `name` is looked up from the open folder, so renaming that folder does not redirect the lookup.
// An absolute name would make openat ignore the folder.
std::expected<FileHandle, std::error_code> open_for_reading_in(const FileHandle& folder, const std::string& name) {
  FileHandle file(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(last_os_error());
  return file;
}

std::expected<DescriptorFacts, std::error_code> stat_descriptor(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  return facts_of_stat(st);
}

// With O_PATH and O_NOFOLLOW together, a link as the last name is opened as the link itself rather
// than refused. When `directory` is set, a link fails like any other non-folder.
std::expected<FileHandle, std::error_code> open_designation(const std::filesystem::path& path, bool directory) {
  FileHandle file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!file) return std::unexpected(last_os_error());
  return file;
}

std::expected<FileTimes, std::error_code> read_file_times(const FileHandle& file) {
  struct statx st {};
  if (::statx(file.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(last_os_error());
  }
  FileTimes times;
  // Not every file system records a birth time; the returned mask tells whether the field was
  // filled, and otherwise `birth` keeps its default.
  if ((st.stx_mask & STATX_BTIME) != 0) times.birth = time_of(st.stx_btime);
  times.access = time_of(st.stx_atime);
  times.modify = time_of(st.stx_mtime);
  times.change = time_of(st.stx_ctime);
  return times;
}

std::expected<void, std::error_code> set_access_and_modify_times(const FileHandle& file, FileTime access,
                                                                 FileTime modify) {
  // futimens takes the access time first and the modification time second. The change time cannot
  // be set: the kernel moves it to the present as a result of this call.
  const struct timespec times[2] = {
      {static_cast<time_t>(access.seconds), static_cast<long>(access.nanoseconds)},
      {static_cast<time_t>(modify.seconds), static_cast<long>(modify.nanoseconds)},
  };
  if (::futimens(file.fd(), times) != 0) return std::unexpected(last_os_error());
  return {};
}

// Reads the umask from /proc because the `umask` call can only report it by replacing it, which
// would briefly affect files created by other threads. Without /proc or the line, the owner-only
// 0600 is used.
mode_t usual_new_file_mode() {
  constexpr mode_t kFallback = S_IRUSR | S_IWUSR;
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return kFallback;
  mode_t mode = kFallback;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned mask = 0;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) {
      // A umask of 0022 gives 0666 & ~0022 = 0644.
      mode = static_cast<mode_t>(0666 & ~mask);
      break;
    }
  }
  std::fclose(status);
  return mode;
}

std::expected<void, std::error_code> set_permission_bits(const FileHandle& file, mode_t bits) {
  // The mask drops the file type, so a whole st_mode may be passed: 0100644 becomes 0644. The
  // set-user-ID, set-group-ID and sticky bits are kept.
  if (::fchmod(file.fd(), bits & 07777) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<AccessFacts, std::error_code> read_access_facts(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(last_os_error());
  return AccessFacts{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// An empty string stands for no ACL, whether none is set or the file system has none.
// `write_access_acl` reads an empty string the same way, so the result can be passed straight to
// it.
std::expected<std::string, std::error_code> read_access_acl(const FileHandle& file, std::size_t limit) {
  std::string bytes(limit, '\0');
  const ssize_t n = ::fgetxattr(file.fd(), kAccessAclName, bytes.data(), bytes.size());
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    // ERANGE: the value does not fit the bound.
    if (errno == ERANGE) return std::unexpected(os_error(E2BIG));
    return std::unexpected(last_os_error());
  }
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

std::expected<void, std::error_code> write_access_acl(const FileHandle& file, std::string_view bytes) {
  if (bytes.empty()) {
    // Having no ACL to remove, or a file system without them, already is the wanted state and
    // counts as success.
    if (::fremovexattr(file.fd(), kAccessAclName) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return std::unexpected(last_os_error());
    }
    return {};
  }
  // Setting an access ACL also brings the file's permission bits into line with it, so its order
  // relative to `set_permission_bits` matters.
  if (::fsetxattr(file.fd(), kAccessAclName, bytes.data(), bytes.size(), 0) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Changing the owner can clear the set-user-ID and set-group-ID bits, so when both are carried
// over, `set_permission_bits` has to come afterwards.
std::expected<void, std::error_code> set_owner_and_group(const FileHandle& file, uid_t owner, gid_t group) {
  if (::fchown(file.fd(), owner, group) != 0) return std::unexpected(last_os_error());
  return {};
}

// `limit` bounds the list of names and each value separately, not their sum. The list covers all
// namespaces, so names outside "user." count towards it too.
std::expected<std::vector<UserAttribute>, std::error_code> read_user_attributes(const FileHandle& file,
                                                                                std::size_t limit) {
  std::string names(limit, '\0');
  const ssize_t listed = ::flistxattr(file.fd(), names.data(), names.size());
  if (listed < 0) {
    if (errno == ENOTSUP) return std::vector<UserAttribute>{};
    if (errno == ERANGE) return std::unexpected(os_error(E2BIG));
    return std::unexpected(last_os_error());
  }
  names.resize(static_cast<std::size_t>(listed));
  std::vector<UserAttribute> out;
  // The names lie end to end, each closed by a NUL. In "user.a\0user.b\0" the first NUL is at 6,
  // giving "user.a", and the next name starts at 7.
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    const std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (!name.starts_with("user.")) continue;
    std::string value(limit, '\0');
    const ssize_t n = ::fgetxattr(file.fd(), name.c_str(), value.data(), value.size());
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since the listing
      if (errno == ERANGE) return std::unexpected(os_error(E2BIG));
      return std::unexpected(last_os_error());
    }
    value.resize(static_cast<std::size_t>(n));
    out.push_back(UserAttribute{name, std::move(value)});
  }
  return out;
}

std::expected<void, std::error_code> write_user_attribute(const FileHandle& file, const UserAttribute& attribute) {
  if (::fsetxattr(file.fd(), attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, std::error_code> rewind_file(const FileHandle& file) {
  // `read_some`, `read_at_most` and `write_all` work from the current offset, so going over a file
  // again needs this first. Duplicates of the descriptor share the offset and move with it.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(last_os_error());
  return {};
}

// O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so the file is newly
// made. It starts readable and writable by its owner only, and the returned handle holds an
// exclusive lock that stays with the open file through a rename.
std::expected<FileHandle, std::error_code> create_exclusive_beside(const FileHandle& folder, const std::string& leaf) {
  FileHandle file(::openat(folder.fd(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(last_os_error());
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    // Saved before the unlink, which may overwrite errno. The new file is removed so that a failed
    // call leaves no stray name.
    const std::error_code error = last_os_error();
    ::unlinkat(folder.fd(), leaf.c_str(), 0);
    return std::unexpected(error);
  }
  // Lets `FileHandle::close` give the lock up explicitly before closing.
  file.note_locked();
  return file;
}

std::expected<void, std::error_code> rename_in_folder(const FileHandle& folder, const std::string& from,
                                                      const std::string& to, bool replace) {
  // With `replace`, the target switches to the new file in one step and is never absent. Without
  // it, RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST, leaving no gap
  // between a check and the rename.
  const int done = replace ? ::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str())
                           : ::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE);
  if (done != 0) return std::unexpected(last_os_error());
  return {};
}

// Never replaces an existing target. The folders must be on the same file system, or the kernel
// answers EXDEV and nothing moves.
std::expected<void, std::error_code> rename_between_folders(const FileHandle& from_folder, const std::string& from,
                                                            const FileHandle& to_folder, const std::string& to) {
  if (::renameat2(from_folder.fd(), from.c_str(), to_folder.fd(), to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Entries come in the order the file system gives them. Exactly `at_most` of them may mean that
// more remain, so a caller who must know asks for one more than it accepts.
std::expected<std::vector<WalkEntry>, std::error_code> list_folder_entries(const FileHandle& folder,
                                                                           std::size_t at_most) {
  // fdopendir takes over the descriptor it is given: it gets a copy, read from the start.
  const int copy = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(last_os_error());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor with us, so it is closed by hand, after the error
    // has been saved.
    const std::error_code error = last_os_error();
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<WalkEntry> entries;
  std::error_code failure;
  while (entries.size() < at_most) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = last_os_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    WalkEntry out{std::string(name), WalkEntryKind::other};
    switch (entry->d_type) {
      case DT_REG:
        out.kind = WalkEntryKind::file;
        break;
      case DT_DIR:
        out.kind = WalkEntryKind::directory;
        break;
      case DT_LNK:
        out.kind = WalkEntryKind::symlink;
        break;
      // Some file systems give no type with the name, so the entry itself is examined, without
      // following a link. One that cannot be examined, for instance because it has just vanished,
      // is left out.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(copy, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.kind = kind_of_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    entries.push_back(std::move(out));
  }
  ::closedir(dir);
  // A failure midway discards the entries gathered so far, so a partial list is not mistaken for a
  // whole one.
  if (failure) return std::unexpected(failure);
  return entries;
}

// Opened for reading rather than with O_PATH, so the result can be given to `list_folder_entries`.
// A link put in the folder's place since it was listed fails here.
std::expected<FileHandle, std::error_code> open_subfolder(const FileHandle& folder, const std::string& name) {
  FileHandle sub(::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!sub) return std::unexpected(last_os_error());
  return sub;
}

std::expected<std::uint64_t, std::error_code> entry_size(const FileHandle& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  // For a link this is the length of its target text, not the size of what it points to.
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zorvik::platform
