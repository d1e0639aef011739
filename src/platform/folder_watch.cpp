#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace zorvik::platform {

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
  alignas(struct inotify_event) std::array<char, 16 * 1024> buffer{};
  std::unordered_set<std::string> seen;
  while (true) {
    const ssize_t n = ::read(fd_.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The descriptor failed: nothing more can be learned from it.
      watching_ = false;
      changes.rescan = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) changes.rescan = true;
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        watching_ = false;
        changes.rescan = true;
      }
      if (event.len == 0) continue;
      std::string entry(name, ::strnlen(name, event.len));
      if (seen.insert(entry).second) changes.names.push_back(std::move(entry));
    }
  }
  return changes;
}

}  // namespace zorvik::platform
