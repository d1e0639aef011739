/*
 * Derives the temporary sibling's path, leaves the replacing to `foundation::replace_through`, and
 * rewords a failure to name the path it concerns.
 */
#include "core/skills/atomic_json.h"

#include <string>

#include "core/foundation/state_file.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

fs::path atomic_temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp");
}

Result<void> atomic_write_json(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = atomic_temporary_path(target);
  auto written = foundation::replace_through(target, temporary, bytes);
  if (written) return {};
  // The helper's error code names the step that failed: creating and writing concern the temporary
  // file, and whatever else it reports is told as the rename of the target.
  const std::string& step = written.error().code;
  if (step == foundation::kCreateFailed || step == foundation::kWriteFailed)
    return fail(
        tool_error_with_message(error_code::io, "write " + temporary.string() + ": " + written.error().message));
  return fail(tool_error_with_message(error_code::io, "rename " + target.string() + ": " + written.error().message));
}

}  // namespace zorvik::skills
