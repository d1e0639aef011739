// Finding a command's executable over the PATH of the commands' environment snapshot
// (command_environment()), and the file tests that decide whether a command names a file. Used
// by the broker's toolchain listing and the shell runner, which share that one PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// The PATH of the snapshot split at every ":", in order, empty entries included (two colons in
// a row, one at either end, an empty value); empty when there is no PATH.
std::vector<std::filesystem::path> path_entries();

// The first regular file (links followed) named `name` in a PATH folder, in PATH order, that the
// user may execute; none for a name that is empty after trimming white space or holds "/" or
// "\". Names are compared as the file system does (letter case counts). Empty entries are
// skipped rather than taken as the current folder, so that a command is never found in wherever
// the process happens to stand.
std::optional<std::filesystem::path> resolve_executable_on_path(std::string_view name);

// True when the path, links followed, names an existing regular file; false on any error.
bool path_is_file(const std::filesystem::path& path);

// The file a command names when it is one: an absolute command (beginning with "/") itself, a
// command holding "/" or "\" joined to `folder`; none for a plain name or what is no file.
std::optional<std::filesystem::path> existing_command_file(std::string_view command,
                                                           const std::filesystem::path& folder);

}  // namespace zorvik::platform
