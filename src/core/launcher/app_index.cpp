/*
 * Finds the applications a user can start by reading desktop entries straight from disk, and tells
 * terminals and shells apart from the rest. Folders are listed in order of precedence, each scan
 * adds the acceptable entries whose names are still free, and the result is then sorted and cut to
 * its limit. Terminals stay in the index with a flag set and are left out only when the visible
 * names are collected, so a lookup by name can still recognise one and refuse it.
 */
#include "core/launcher/app_index.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/launcher/os_handler.h"
#include "platform/desktop_entry.h"
#include "platform/folder_read.h"
#include "platform/system.h"

namespace zorvik::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".desktop";

// Entries must be in ASCII lower case, because the lookup lowers the name and then compares whole
// strings: "Windows Terminal" matches, "Terminal Plus" does not.
constexpr auto kTerminalNames = std::to_array<std::string_view>({
    "terminal",
    "iterm",
    "iterm2",
    "warp",
    "alacritty",
    "kitty",
    "hyper",
    "wezterm",
    "ghostty",
    "xterm",
    "console",
    "script editor",
    "automator",
    "windows terminal",
    "command prompt",
    "cmd",
    "powershell",
    "windows powershell",
    "powershell 7",
    "registry editor",
    "wsl",
    "ubuntu",
});

// A variable's value when set and not empty.
std::optional<std::string> nonempty_env(platform::OsVariable variable) {
  auto value = platform::os_variable(variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void add_root(std::vector<fs::path>& out, const fs::path& base) {
  // Relative entries are ignored, as the base directory rules ask.
  if (base.is_absolute()) out.push_back(base / "applications");
}

// All scans share `index`, so the order of the calls decides which of two entries with one name is
// kept. A folder or entry that cannot be read is passed over.
void scan_folder(const fs::path& folder, std::vector<InstalledApp>& index) {
  auto entries = platform::list_folder(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string& file = entry.name;
    if (!unicode::is_valid_utf8(file) || !file.ends_with(kSuffix)) continue;
    const fs::path path = folder / file;
    const auto read = platform::read_desktop_entry(path);
    if (!read || read->type != "Application" || read->no_display || read->hidden) continue;
    const std::string stem = file.substr(0, file.size() - kSuffix.size());
    // Without a Name the stem stands in: "gimp.desktop" gives "gimp". A file called just
    // ".desktop" has an empty stem, so it is dropped below unless it has a Name.
    const std::string name(unicode::trim_white_space(read->name ? *read->name : stem));
    if (name.empty()) continue;
    const std::string key = unicode::ascii_lower(name);
    if (std::any_of(index.begin(), index.end(),
                    [&](const InstalledApp& a) { return unicode::ascii_lower(a.name) == key; })) {
      continue;
    }
    const bool emulator =
        std::find(read->categories.begin(), read->categories.end(), "TerminalEmulator") != read->categories.end();
    index.push_back(InstalledApp{name, path, read->terminal || emulator});
  }
}

}  // namespace

std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  if (auto data_home = nonempty_env(platform::OsVariable::data_home)) {
    add_root(out, *data_home);
  } else if (auto home = foundation::home_dir()) {
    add_root(out, *home / ".local" / "share");
  }
  const std::string dirs = nonempty_env(platform::OsVariable::data_dirs).value_or("/usr/local/share:/usr/share");
  std::size_t start = 0;
  // With the default list of 27 characters the first colon is at 16, giving "/usr/local/share";
  // `start` becomes 17, the missing second colon clamps `end` to 27, and `start` = 28 ends the
  // loop. An empty piece, as in "a::b", adds nothing.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) add_root(out, dirs.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<InstalledApp> index_installed_apps() {
  std::vector<InstalledApp> index;
  for (const auto& root : application_folders()) {
    // The folder's own files go in before those of its subfolders, so they win a shared name.
    scan_folder(root, index);
    auto entries = platform::list_folder(root);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      std::error_code ec;
      const fs::path sub = root / entry.name;
      // Links to folders count as folders; deeper levels are never visited.
      if (fs::is_directory(sub, ec)) scan_folder(sub, index);
    }
  }
  std::stable_sort(index.begin(), index.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return unicode::ascii_lower(a.name) < unicode::ascii_lower(b.name);
  });
  // The cut must follow the sort: it then drops the last names of the alphabet, not whatever was
  // scanned last. A dropped application cannot be found by name either.
  if (index.size() > kMaxIndexedApps) index.resize(kMaxIndexedApps);
  return index;
}

bool is_terminal_app_name(std::string_view name) {
  const std::string key = unicode::ascii_lower(unicode::trim_white_space(name));
  return std::find(kTerminalNames.begin(), kTerminalNames.end(), key) != kTerminalNames.end();
}

bool is_terminal_app(const InstalledApp& app) { return app.terminal || is_terminal_app_name(app.name); }

std::vector<std::string> visible_app_names(const std::vector<InstalledApp>& index) {
  std::vector<std::string> out;
  for (const auto& app : index) {
    if (!is_terminal_app(app)) out.push_back(app.name);
  }
  return out;
}

Result<Json> execute_apps_list() {
  auto names = ZORVIK_TRY(foundation::run_tool_operation<std::vector<std::string>>(
      kAppsListThread, []() -> Result<std::vector<std::string>> { return visible_app_names(index_installed_apps()); }));
  // Taken before the names are moved into the JSON, after which their size would no longer be
  // reliable.
  const std::size_t count = names.size();
  return Json{{"apps", std::move(names)}, {"count", count}};
}

}  // namespace zorvik::launcher
