// The freedesktop desktop entries (".desktop" files) that name the user's installed
// applications, read with GLib's key-file reader. Used by the launcher's application index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::platform {

// What the index needs of the group "Desktop Entry"; a key that is absent reads as empty or false.
struct DesktopEntry {
  std::optional<std::string> name;  // the unlocalised Name
  std::string type;
  bool no_display = false;
  bool hidden = false;
  bool terminal = false;
  std::vector<std::string> categories;
};

// Files larger than this are not read: an entry is a few lines.
inline constexpr std::size_t kDesktopEntryMaxBytes = 64 * 1024;

// The entry of the file at `path` (links followed), or none when it is not a regular file,
// larger than kDesktopEntryMaxBytes, not a key file, or has no group "Desktop Entry".
// GLib is opened the first time an entry is read.
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

}  // namespace zorvik::platform
