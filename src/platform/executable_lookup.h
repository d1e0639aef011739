// Finding a command's executable over the PATH the process started with. Used by the broker's
// toolchain listing and, later, by the shell runner, which share the same captured PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik::platform {

// The first regular file (links followed) named `name` in a PATH folder, in PATH order, that the
// user may execute; none for a name that is empty after trimming white space or holds "/" or
// "\". PATH is read once, at first use; empty entries are skipped rather than taken as the
// current folder, so that a command is never found in wherever the process happens to stand.
std::optional<std::filesystem::path> resolve_executable_on_path(std::string_view name);

}  // namespace zorvik::platform
