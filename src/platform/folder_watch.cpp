#include "platform/folder_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zorvik::platform {

namespace {

// Reads the watch queue `fd` until it is empty, handing each event and the entry it names (empty
// for an event of a watched folder itself) to `take`, which says whether to read on. False when
// the queue failed: nothing more can be learned from it.
template <class Take>
bool read_queued_events(const FileHandle& fd, Take take) {
  alignas(struct inotify_event) std::array<char, 16 * 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (!take(event, std::string_view(name, ::strnlen(name, event.len)))) return true;
    }
  }
}

}  // namespace

Result<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
  FileHandle fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fail(tool_error_io("inotify_init1", last_os_error()));
  constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(fd.fd(), folder.c_str(), kMask) < 0)
    return fail(tool_error_io("watch " + folder.string(), last_os_error()));
  return FolderWatch(std::move(fd));
}

FolderChanges FolderWatch::read_changes() {
  FolderChanges changes;
  if (!watching_) return changes;
  std::unordered_set<std::string> seen;
  const bool read = read_queued_events(fd_, [&](const struct inotify_event& event, std::string_view entry) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) changes.rescan = true;
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      watching_ = false;
      changes.rescan = true;
    }
    if (!entry.empty() && seen.emplace(entry).second) changes.names.emplace_back(entry);
    return true;
  });
  if (!read) {
    watching_ = false;
    changes.rescan = true;
  }
  return changes;
}

}  // namespace zorvik::platform

namespace zorvik::platform {

namespace {

// File systems whose changes all pass through this kernel, so that its events are the whole
// story. Network file systems (another client's writes), user-space ones and overlays (a change
// to a lower layer) are left out.
bool changes_all_seen_here(const FileHandle& folder) {
  struct statfs facts {};
  if (::fstatfs(folder.fd(), &facts) != 0) return false;
  constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;
  switch (static_cast<std::uint32_t>(facts.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<FolderSetWatch> FolderSetWatch::open() {
  FileHandle fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return fail(tool_error_io("inotify_init1", last_os_error()));
  return FolderSetWatch(std::move(fd));
}

bool FolderSetWatch::add(const FileHandle& folder, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(folder.fd(), &opened) != 0 || !S_ISDIR(opened.st_mode) || !changes_all_seen_here(folder)) return false;
  // Through the descriptor, so that the folder watched is the one opened, whatever the path names
  // by now; the check after it catches a path that moved on meanwhile.
  constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(folder.fd());
  const int descriptor = ::inotify_add_watch(fd_.fd(), by_descriptor.c_str(), kMask);
  if (descriptor < 0) return false;
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    rescan_ = true;
    return false;
  }
  folders_.push_back(Watched{path, opened.st_dev, opened.st_ino, descriptor});
  return true;
}

FolderSetChanges FolderSetWatch::read_changes() {
  FolderSetChanges changes;
  changes.names.resize(folders_.size());
  std::vector<std::unordered_set<std::string>> seen(folders_.size());
  const auto take = [&](const struct inotify_event& event, std::string_view entry) {
    // Lost events, and any event of a watched folder itself (its mode, its move or removal).
    if ((event.mask & IN_Q_OVERFLOW) != 0 || entry.empty()) {
      rescan_ = true;
      return false;
    }
    for (std::size_t i = 0; i < folders_.size(); ++i)
      if (folders_[i].descriptor == event.wd && seen[i].emplace(entry).second) changes.names[i].emplace_back(entry);
    return true;
  };
  if (!rescan_ && !read_queued_events(fd_, take)) rescan_ = true;
  for (const Watched& folder : folders_) {
    if (rescan_) break;
    struct stat named {};
    rescan_ = ::stat(folder.path.c_str(), &named) != 0 || named.st_dev != folder.device || named.st_ino != folder.inode;
  }
  changes.rescan = rescan_;
  return changes;
}

}  // namespace zorvik::platform
