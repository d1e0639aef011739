// files.trash on the real freedesktop trash of a test data folder: a trashed file or folder lands
// in Trash/files with its .trashinfo naming where it was; a trash that cannot be used is reported
// and the file stays; links, the root, the home folder, the data folder and the credential
// folders are refused, as is everything while the stop is engaged.
//
// GIO reads XDG_DATA_HOME once per process: this program is the only one that trashes, and every
// test of it uses the same data folder, emptied before each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/trash.h"
#include "core/foundation/input_halt.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? r->dump() : r.error().code + ": " + r.error().message;
}

const fs::path& process_data_home() {
  static const zorvik::test::TempDir* data = new zorvik::test::TempDir();
  return data->path();
}

class Trash : public ::testing::Test {
 protected:
  zorvik::test::TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path trash = process_data_home() / "Trash";
  zorvik::test::ScopedEnv home_env{"HOME", home.string()};
  zorvik::test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  zorvik::test::ScopedEnv data_env{"XDG_DATA_HOME", process_data_home().string()};

  void SetUp() override {
    fs::create_directories(home);
    fs::remove_all(trash);
  }
  void TearDown() override {
    foundation::input_halt_release(nullptr);
    fs::remove_all(trash);
  }
  std::string at(std::string_view name) const { return (home / name).string(); }
  std::string trashed(std::string_view name) const {
    return R"({"originalPath":")" + at(name) + R"(","recoverable":true,"trashPath":"freedesktop trash"})";
  }
};

TEST_F(Trash, AFileOrFolderLandsInTheTrashWithWhereItWas) {
  put(home / "notes.txt", "keep me");
  EXPECT_EQ(outcome(execute_files_trash("~/notes.txt")), trashed("notes.txt"));
  EXPECT_FALSE(fs::exists(home / "notes.txt"));
  EXPECT_EQ(zorvik::test::read_text_file(trash / "files" / "notes.txt"), "keep me");
  const std::string info = zorvik::test::read_text_file(trash / "info" / "notes.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]\nPath=" + at("notes.txt") + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

  fs::create_directories(home / "project" / "src");
  put(home / "project" / "src" / "main.c", "int main;");
  EXPECT_EQ(outcome(execute_files_trash(at("project"))), trashed("project"));
  EXPECT_EQ(zorvik::test::read_text_file(trash / "files" / "project" / "src" / "main.c"), "int main;");
}

TEST_F(Trash, AnUnusableTrashIsReportedAndNothingIsDeleted) {
  // A plain file where the trash folder belongs stops every user, root too.
  put(trash, "not a folder");
  put(home / "stay.txt", "stay");
  const std::string got = outcome(execute_files_trash("~/stay.txt"));
  const std::string start = "trash_failed: could not move " + at("stay.txt") + " to the trash (";
  EXPECT_EQ(got.substr(0, start.size()), start) << got;
  EXPECT_TRUE(got.ends_with("); permanent deletion was not attempted")) << got;
  EXPECT_EQ(zorvik::test::read_text_file(home / "stay.txt"), "stay");
}

TEST_F(Trash, ProtectedPlacesLinksAndTheStopAreRefused) {
  put(home / "target.txt", "target");
  fs::create_symlink(home / "target.txt", home / "link.txt");
  fs::create_directories(home / ".zorvik-studio" / "state");
  fs::create_directories(home / ".ssh" / "keys");
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"~/link.txt", "symlink_refused: refusing to trash the symlink " + at("link.txt") +
                         ". Name the real file or directory after verifying its target."},
      {"/", "protected_path: refusing to trash filesystem root /. Name a child path."},
      {"~", "protected_path: refusing to trash the whole home directory. Name the workspace item you mean."},
      {home.string() + "//",
       "protected_path: refusing to trash the whole home directory. Name the workspace item you mean."},
      {"~/.zorvik-studio/state", "protected_path: refusing to trash " + at(".zorvik-studio/state") +
                                     " because Zorvik Studio state at " + at(".zorvik-studio") +
                                     " and everything inside it requires an explicit governed maintenance operation"},
      {"~/.ssh/keys", "protected_path: refusing to trash " + at(".ssh/keys") +
                          " because it is inside credential-sensitive root " + at(".ssh")},
      {"~/missing.txt", "path_not_found: "},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(execute_files_trash(c.path));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.path;
  }
  foundation::engage_input_halt("test", false);
  EXPECT_EQ(execute_files_trash("~/target.txt").error().code, "input_halted");
  EXPECT_EQ(zorvik::test::read_text_file(home / "target.txt"), "target");
  EXPECT_TRUE(fs::is_symlink(home / "link.txt"));
  EXPECT_TRUE(fs::is_directory(home / ".ssh" / "keys"));
  EXPECT_TRUE(fs::is_directory(home / ".zorvik-studio" / "state"));
  EXPECT_FALSE(fs::exists(trash));
}

}  // namespace
}  // namespace zorvik::files
