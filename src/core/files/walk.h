// A walk of a folder's tree over folder descriptors, for the listing and search tools: pre-order
// (a folder before its contents, siblings in the order the file system lists them), links
// reported and never followed, every subfolder opened relative to its parent's descriptor so
// that a folder swapped for a link during the walk is never entered, and an entry or subfolder
// that cannot be read skipped without a report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"

namespace zorvik::files {

struct WalkedEntry {
  std::filesystem::path path;  // the root as given followed by the relative components
  const std::string& name;     // the last component's bytes
  platform::WalkEntryKind kind;
  std::size_t depth;                   // 1 for the root's own entries
  const platform::FileHandle& parent;  // the open folder that lists the entry
  // What the listing folder's path resolves to (the walk reaches it through no link), when the
  // root's resolution was known; an entry that is not a link resolves to this followed by its name.
  const std::filesystem::path* real_folder;
};

enum class WalkStep {
  go_on,          // and enter the entry when it is a folder above the deepest level
  skip_contents,  // do not enter this folder
  stop,           // end the whole walk
};

// Walks the entries of `root` (a link to a folder as the root itself is followed) down to
// `max_depth` levels, calling `visit` for each. The root is not visited; a root that cannot be
// opened is the mapped I/O error of the root. Answers whether the walk ended by itself (false
// when a visit stopped it).
Result<bool> walk_folder(const std::filesystem::path& root, std::size_t max_depth,
                         const std::function<WalkStep(const WalkedEntry&)>& visit);

}  // namespace zorvik::files
