/*
 * Reports which applications and commands from two fixed tables are present on this machine.
 * Applications are looked for as desktop files in the application folders, commands as executable
 * files on the search path, and each hit becomes one entry with the place it was found.
 */
#include "core/launcher/installed_tools.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/launcher/app_index.h"
#include "platform/system.h"

namespace zorvik::launcher {

namespace fs = std::filesystem;

namespace {

// The first folder that has the file wins. The status follows links, so a dangling link counts as
// missing and the next folder is tried. Subfolders are not searched.
std::optional<fs::path> find_app_entry(const std::vector<fs::path>& folders, std::string_view desktop_file) {
  for (const auto& folder : folders) {
    const fs::path candidate = folder / desktop_file;
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec) return candidate;
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& candidate) {
  std::error_code ec;
  const fs::file_status status = fs::status(candidate, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  // One execute bit of any class is enough; whether the current user holds that right is not
  // asked.
  constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & any_exec) != fs::perms::none;
}

std::optional<fs::path> find_on_path(std::string_view path_list, std::string_view command) {
  std::size_t start = 0;
  // For "/a::/b" this tries /a, skips the empty piece and tries /b. A folder bearing the command's
  // name does not stop the search.
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(':', start), path_list.size());
    // An empty entry would name the current folder, which is nobody's install location.
    if (end > start) {
      const fs::path candidate = fs::path(path_list.substr(start, end - start)) / command;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DetectedToolEntry> detect_installed_tools() {
  std::vector<DetectedToolEntry> found;
  const std::vector<fs::path> folders = application_folders();
  for (const KnownApp& app : kKnownApps) {
    if (auto at = find_app_entry(folders, app.desktop_file))
      found.push_back({std::string(app.id), std::string(app.display_name), "app", at->string(), "Programs scan"});
  }
  const auto path_list = platform::os_variable(platform::OsVariable::search_path);
  // Without a search path the applications found so far are still the answer.
  if (!path_list) return found;
  for (const KnownCommand& tool : kKnownCommands) {
    if (auto at = find_on_path(*path_list, tool.command))
      found.push_back({std::string(tool.id), std::string(tool.display_name), "cli", at->string(), "PATH lookup"});
  }
  return found;
}

OrderedJson detected_tool_entry_json(const DetectedToolEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["display_name"] = entry.display_name;
  out["kind"] = entry.kind;
  out["path"] = entry.path;
  out["detection"] = entry.detection;
  return out;
}

}  // namespace zorvik::launcher
