/*
 * Writes the desktop entries and scripts that the launcher tests run against, creating parent
 * folders as needed and replacing a file of the same name.
 */
#include "core/launcher/launcher_fixture.h"

#include <fstream>

namespace zorvik::launcher {

namespace fs = std::filesystem;

void write_entry(const fs::path& folder, const std::string& file, const std::string& name, const std::string& extra) {
  fs::create_directories(folder);
  std::ofstream out(folder / file, std::ios::binary);
  out << "[Desktop Entry]\nType=Application\n";
  if (!name.empty()) out << "Name=" << name << "\n";
  out << extra;
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the file before it can be run; Linux refuses to execute one still
    // open for writing.
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(path, fs::perms::owner_all);
}

XdgFolders::XdgFolders() {
  for (const auto& folder : {data_home, data_dir_a, data_dir_b, config_home}) fs::create_directories(folder);
}

}  // namespace zorvik::launcher
