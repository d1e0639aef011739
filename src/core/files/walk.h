// A walk of a folder's tree over folder descriptors, for the listing and search tools: pre-order
// (a folder before its contents, siblings in the order the file system lists them), links
// reported and never followed, every subfolder opened relative to its parent's descriptor so
// that a folder swapped for a link during the walk is never entered, and an entry or subfolder
// that cannot be read skipped without a report. The stops of a read tool's work live here too:
// the walk reads them before every entry, the read tools between their pieces of work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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

// What ends a read tool's work before it is done: the turn's stop, and the emergency stop engaged
// at any moment since the work began, also one released again before the work looked.
class WorkStops {
 public:
  // `doing` and `target` name the work in the turn stop's message ("searching", the root).
  WorkStops(std::stop_token turn, std::string_view doing, std::string target);

  // "cancelled" for the turn's stop, "input_halted" for the emergency stop; none while neither.
  // A few atomic loads: cheap enough for every entry and every piece read.
  std::optional<Error> interrupted() const;

 private:
  std::stop_token turn_;
  std::string doing_;
  std::string target_;
  std::uint64_t epoch_;  // the emergency stop's lease epoch when the work began
};

// Walks the entries of `root` (a link to a folder as the root itself is followed) down to
// `max_depth` levels, calling `visit` for each. The root is not visited; a root that cannot be
// opened is the mapped I/O error of the root. Answers whether the walk ended by itself (false
// when a visit stopped it).
Result<bool> walk_folder(const std::filesystem::path& root, std::size_t max_depth,
                         const std::function<WalkStep(const WalkedEntry&)>& visit);
// The same walk, with `stops` read before each folder and entry: it ends with their error as
// soon as one is engaged.
Result<bool> walk_folder(const std::filesystem::path& root, std::size_t max_depth, const WorkStops& stops,
                         const std::function<WalkStep(const WalkedEntry&)>& visit);

}  // namespace zorvik::files
