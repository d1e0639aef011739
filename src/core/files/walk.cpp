#include "core/files/walk.h"

#include <optional>
#include <utility>

#include "core/files/file_ops.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// False when a visit stopped the walk.
bool walk_level(const platform::FileHandle& folder, const fs::path& path, const std::optional<fs::path>& real,
                std::size_t depth, std::size_t max_depth, const std::function<WalkStep(const WalkedEntry&)>& visit) {
  auto entries = platform::list_folder_entries(folder);
  if (!entries) return true;
  for (const platform::WalkEntry& entry : *entries) {
    const WalkedEntry walked{path / entry.name, entry.name, entry.kind, depth, folder, real ? &*real : nullptr};
    const WalkStep step = visit(walked);
    if (step == WalkStep::stop) return false;
    if (step == WalkStep::skip_contents || entry.kind != platform::WalkEntryKind::directory || depth >= max_depth) {
      continue;
    }
    auto sub = platform::open_subfolder(folder, entry.name);
    if (!sub) continue;
    const std::optional<fs::path> real_sub = real ? std::optional<fs::path>(*real / entry.name) : std::nullopt;
    if (!walk_level(*sub, walked.path, real_sub, depth + 1, max_depth, visit)) return false;
  }
  return true;
}

}  // namespace

Result<bool> walk_folder(const fs::path& root, std::size_t max_depth,
                         const std::function<WalkStep(const WalkedEntry&)>& visit) {
  auto folder = platform::open_directory(root);
  if (!folder) return fail(io_error_to_tool_error(root, folder.error()));
  auto real = platform::real_path_of(root);
  return walk_level(*folder, root, real ? std::optional<fs::path>(std::move(*real)) : std::nullopt, 1, max_depth,
                    visit);
}

}  // namespace zorvik::files
