// A watch of one folder's entries, for a module that keeps an index of the files in it and must
// learn of the files that others change: an entry created, a file closed after writing, an entry
// moved in or out, an entry deleted. Reading what happened never waits.
#pragma once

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
