// Temporary XDG folders holding real desktop entries, and small programs that record how they
// were started, for the launcher's tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace zorvik::launcher {

// Writes `folder/file` as a desktop entry of Type Application; `name` empty writes no Name line;
// `extra` lines follow as written.
void write_entry(const std::filesystem::path& folder, const std::string& file, const std::string& name,
                 const std::string& extra = "");

// An executable shell script at `path`.
void write_script(const std::filesystem::path& path, const std::string& body);

// XDG_DATA_HOME, XDG_DATA_DIRS (two folders) and XDG_CONFIG_HOME under one temporary folder.
class XdgFolders {
 public:
  test::TempDir temp;
  std::filesystem::path data_home = temp.path() / "data-home";
  std::filesystem::path data_dir_a = temp.path() / "data-a";
  std::filesystem::path data_dir_b = temp.path() / "data-b";
  std::filesystem::path config_home = temp.path() / "config";

  XdgFolders();

 private:
  test::ScopedEnv data_home_env{"XDG_DATA_HOME", data_home.string()};
  test::ScopedEnv data_dirs_env{"XDG_DATA_DIRS", data_dir_a.string() + ":" + data_dir_b.string()};
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", config_home.string()};
};

}  // namespace zorvik::launcher
