// A watch of one folder's entries, for a module that keeps an index of the files in it and must
// learn of the files that others change: an entry created, a file closed after writing, an entry
// moved in or out, an entry deleted. Reading what happened never waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"

namespace zorvik::platform {

struct FolderChanges {
  // The names of the entries touched since the last read, each once, in the order first seen.
  std::vector<std::string> names;
  // Events were lost (the kernel's queue overflowed) or the folder itself was removed or moved:
  // the caller must read the whole folder again. A watch whose folder is gone reports this once
  // and then nothing more.
  bool rescan = false;
};

class FolderWatch {
 public:
  // Starts watching `folder` (which must exist). "io" with the system's text when it cannot.
  static Result<FolderWatch> open(const std::filesystem::path& folder);

  // What happened since the last call (or since open); empty when nothing did.
  FolderChanges read_changes();

  // False once the folder was removed or moved away, or the watch failed.
  bool watching() const { return watching_; }

 private:
  explicit FolderWatch(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
  bool watching_ = true;
};

}  // namespace zorvik::platform

namespace zorvik::platform {

// A watch of several folders on one kernel queue, for a module that keeps what it derived from
// their entries and must learn which of them may be out of date: an entry created, written,
// truncated, given other permissions, owner or access list, moved in or out, deleted. Lost events,
// a watched folder itself changed, moved or removed, and its path naming another folder now (a
// parent moved or a link retargeted, which no event on the folder reports) ask for everything to
// be read again. Only file systems whose every change the kernel sees here are watched: on a
// network or user-space file system another machine's writes raise no event, and `add` refuses
// such folders. Writes the kernel does not report to a folder's watch (through a shared mapping,
// or through a second hard link in an unwatched folder) are not seen.
struct FolderSetChanges {
  // Per folder, in the order added: the names of its entries touched since the last read, each
  // once, in the order first seen.
  std::vector<std::vector<std::string>> names;
  // Read every folder again (under a new watch): once set, every later read sets it too.
  bool rescan = false;
};

class FolderSetWatch {
 public:
  // An empty watch. "io" with the system's text when the kernel gives no queue (the user's limit
  // of queues reached).
  static Result<FolderSetWatch> open();

  // Watches the open folder `folder`, which `path` (links followed) names now. False when it
  // cannot be: a file system the watch cannot trust, the user's limit of watches reached, or the
  // path no longer naming that folder.
  bool add(const FileHandle& folder, const std::filesystem::path& path);

  // What happened since the last read (or since each folder was added). Also checks that each
  // path still names its folder.
  FolderSetChanges read_changes();

 private:
  struct Watched {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    int descriptor = -1;  // the kernel's for the watch: one folder added twice shares one
  };
  explicit FolderSetWatch(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
  std::vector<Watched> folders_;
  bool rescan_ = false;
};

}  // namespace zorvik::platform
