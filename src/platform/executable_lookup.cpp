/*
 * Splits PATH into folders and looks commands up by testing files, without running anything. A
 * bare name goes through the PATH search, while a command holding a slash or backslash is tested
 * as a file, so each lookup declines what the other handles. Both share one test for a regular
 * file; only the search also asks for execute permission.
 */
#include "platform/executable_lookup.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "platform/system.h"

namespace zorvik::platform {

std::vector<std::filesystem::path> path_entries() {
  // Split once and kept for the life of the process. "/usr/bin::/bin" gives three entries, the
  // middle one empty.
  static const std::vector<std::filesystem::path> entries = [] {
    std::vector<std::filesystem::path> out;
    const auto path = command_environment_value("PATH");
    if (!path) return out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path->find(':', start);
      out.emplace_back(path->substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }();
  return entries;
}

std::optional<std::filesystem::path> resolve_executable_on_path(std::string_view name) {
  const std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  for (const auto& folder : path_entries()) {
    if (folder.empty()) continue;
    std::filesystem::path candidate = folder / std::string(trimmed);
    if (!path_is_file(candidate)) continue;
    // A match that may not be executed doesn't end the search; a later folder may still hold one
    // that can.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool path_is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::optional<std::filesystem::path> existing_command_file(std::string_view command,
                                                           const std::filesystem::path& folder) {
  if (command.starts_with('/')) {
    std::filesystem::path path{std::string(command)};
    if (path_is_file(path)) return path;
    return std::nullopt;
  }
  if (command.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
  // With the folder "/srv/a", the command "./run" is tested as "/srv/a/./run".
  std::filesystem::path joined = folder / std::string(command);
  if (path_is_file(joined)) return joined;
  return std::nullopt;
}

}  // namespace zorvik::platform
