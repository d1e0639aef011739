#include "platform/executable_lookup.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "platform/system.h"

namespace zorvik::platform {

namespace {

const std::vector<std::filesystem::path>& path_folders() {
  static const std::vector<std::filesystem::path> folders = [] {
    std::vector<std::filesystem::path> out;
    const std::string path = env_var("PATH").value_or("");
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find(':', start), path.size());
      if (end > start) out.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return folders;
}

}  // namespace

std::optional<std::filesystem::path> resolve_executable_on_path(std::string_view name) {
  const std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  for (const auto& folder : path_folders()) {
    std::filesystem::path candidate = folder / std::string(trimmed);
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace zorvik::platform
