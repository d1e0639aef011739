/*
 * Walks a folder tree by recursion over open folder handles, and decides when a read tool's work
 * has to end early. Both public walks share one function that opens the root and starts at depth
 * 1; each level lists its folder, hands the entries to the visitor and opens subfolders from the
 * handle it holds. A false return ends every level above it, and the error kept in the shared
 * record tells an engaged stop from a visitor's own.
 */
#include "core/files/walk.h"

#include <optional>
#include <utility>

#include "core/files/file_ops.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/outbound_lease.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

// The epoch is captured at construction, so the object must be made when the work begins; one made
// later would miss a stop engaged and released before it.
WorkStops::WorkStops(std::stop_token turn, std::string_view doing, std::string target)
    : turn_(std::move(turn)),
      doing_(doing),
      target_(std::move(target)),
      epoch_(foundation::input_halt_state().lease_epoch.load()) {}

std::optional<Error> WorkStops::interrupted() const {
  // The turn's stop is asked first, so "cancelled" is the answer when both stops are engaged.
  if (turn_.stop_requested()) {
    return tool_error_with_message("cancelled", "Stopped by user while " + doing_ + " " + target_ + ".");
  }
  if (!foundation::outbound_lease_stop(epoch_)) return std::nullopt;
  if (auto halted = foundation::input_halted_refusal()) return halted;
  // Engaged and released again while the work ran: it ends all the same.
  return tool_error_with_message("input_halted", "The emergency stop was engaged while " + doing_ + " " + target_ +
                                                     "; the work ended unfinished. Do not retry unless "
                                                     "the owner asks again.");
}

namespace {

// One record serves all levels of a walk. It borrows `visit` and `stops`, which must outlive the
// walk.
struct Walk {
  std::size_t max_depth;
  const std::function<WalkStep(const WalkedEntry&)>& visit;
  const WorkStops* stops;
  std::optional<Error> interrupted;

  // The first error is kept: once it is set, the stops are not asked again.
  bool stopped() {
    if (stops && !interrupted) interrupted = stops->interrupted();
    return interrupted.has_value();
  }
};

// False when a visit or a stop ended the walk.
bool walk_level(Walk& walk, const platform::FileHandle& folder, const fs::path& path,
                const std::optional<fs::path>& real, std::size_t depth) {
  if (walk.stopped()) return false;
  auto entries = platform::list_folder_entries(folder);
  // An unreadable folder answers true, since false would also end the walk for its siblings.
  if (!entries) return true;
  for (const platform::WalkEntry& entry : *entries) {
    if (walk.stopped()) return false;
    // The name, the folder handle and `real` are only borrowed, so a visitor must copy what it
    // keeps after returning.
    const WalkedEntry walked{path / entry.name, entry.name, entry.kind, depth, folder, real ? &*real : nullptr};
    const WalkStep step = walk.visit(walked);
    if (step == WalkStep::stop) return false;
    // Entries at the deepest level are visited but not entered: with a limit of 1, only the root's
    // own entries are seen.
    if (step == WalkStep::skip_contents || entry.kind != platform::WalkEntryKind::directory ||
        depth >= walk.max_depth) {
      continue;
    }
    auto sub = platform::open_subfolder(folder, entry.name);
    if (!sub) continue;
    const std::optional<fs::path> real_sub = real ? std::optional<fs::path>(*real / entry.name) : std::nullopt;
    if (!walk_level(walk, *sub, walked.path, real_sub, depth + 1)) return false;
  }
  return true;
}

// With no stops the walk never reads them.
Result<bool> walk_from(const fs::path& root, std::size_t max_depth, const WorkStops* stops,
                       const std::function<WalkStep(const WalkedEntry&)>& visit) {
  auto folder = platform::open_directory_following(root);
  if (!folder) return fail(io_error_to_tool_error(root, folder.error()));
  auto real = platform::real_path_of(root);
  Walk walk{max_depth, visit, stops, std::nullopt};
  const bool ended_by_itself =
      walk_level(walk, *folder, root, real ? std::optional<fs::path>(std::move(*real)) : std::nullopt, 1);
  if (walk.interrupted) return fail(std::move(*walk.interrupted));
  return ended_by_itself;
}

}  // namespace

Result<bool> walk_folder(const fs::path& root, std::size_t max_depth,
                         const std::function<WalkStep(const WalkedEntry&)>& visit) {
  return walk_from(root, max_depth, nullptr, visit);
}

Result<bool> walk_folder(const fs::path& root, std::size_t max_depth, const WorkStops& stops,
                         const std::function<WalkStep(const WalkedEntry&)>& visit) {
  return walk_from(root, max_depth, &stops, visit);
}

}  // namespace zorvik::files
