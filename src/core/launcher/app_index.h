// The index of the user's installed applications, built afresh for each call from the
// freedesktop desktop entries: nothing is cached or stored. Used by apps.list, the apps_list
// command and the name lookup of apps.launch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::launcher {

struct InstalledApp {
  std::string name;            // the entry's Name (or the file's stem), trimmed; never empty
  std::filesystem::path path;  // the folder as scanned joined with the file name
  bool terminal = false;       // a terminal emulator or Terminal=true: never listed or launched
};

inline constexpr std::size_t kMaxIndexedApps = 400;

// The "applications" folders in the order they are scanned: under $XDG_DATA_HOME (default
// ~/.local/share), then under each $XDG_DATA_DIRS entry (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> application_folders();

// Each folder and its first-level subfolders, ".desktop" files only (case-sensitive), entries of
// Type Application that are neither NoDisplay nor Hidden; the first entry of a name (ASCII
// letters compared without case) wins; sorted by the ASCII-lowered name bytewise, at most 400.
// Never fails: what cannot be read adds nothing.
std::vector<InstalledApp> index_installed_apps();

// A name of the terminal, shell and scripting host table, after trimming and ASCII lowering.
bool is_terminal_app_name(std::string_view name);
bool is_terminal_app(const InstalledApp& app);

// The names of the entries that are not terminals, in index order.
std::vector<std::string> visible_app_names(const std::vector<InstalledApp>& index);

// The apps.list result {"apps": [...], "count": n}, run on its launcher thread.
Result<Json> execute_apps_list();

}  // namespace zorvik::launcher
