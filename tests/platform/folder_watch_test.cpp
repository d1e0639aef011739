// The folder watch on a real folder: the entries others create, write, move and delete are each
// named once, a quiet folder reports nothing, and a folder that goes away asks for a rescan.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder_watch.h"
#include "support/test_support.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderWatch, NamesEachTouchedEntryOnce) {
  test::TempDir dir;
  test::TempDir elsewhere;
  test::write_private_file(dir.path() / "leaving.json", "x");
  test::write_private_file(elsewhere.path() / "arriving.json", "x");
  test::write_private_file(dir.path() / "gone.json", "x");
  auto watch = FolderWatch::open(dir.path());
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_TRUE(watch->read_changes().names.empty());

  test::write_private_file(dir.path() / "new.json", "first");
  test::write_private_file(dir.path() / "new.json", "second");
  fs::rename(dir.path() / "leaving.json", elsewhere.path() / "leaving.json");
  fs::rename(elsewhere.path() / "arriving.json", dir.path() / "arriving.json");
  fs::remove(dir.path() / "gone.json");
  fs::create_directory(elsewhere.path() / "deeper");
  const FolderChanges changes = watch->read_changes();
  EXPECT_FALSE(changes.rescan);
  EXPECT_EQ(sorted(changes.names),
            (std::vector<std::string>{"arriving.json", "gone.json", "leaving.json", "new.json"}));
  EXPECT_TRUE(watch->read_changes().names.empty());
  EXPECT_TRUE(watch->watching());
}

TEST(FolderWatch, AFolderThatGoesAwayAsksForARescanOnce) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "watched";
  fs::create_directory(folder);
  auto watch = FolderWatch::open(folder);
  ASSERT_TRUE(watch);
  fs::remove_all(folder);
  EXPECT_TRUE(watch->read_changes().rescan);
  EXPECT_FALSE(watch->watching());
  EXPECT_FALSE(watch->read_changes().rescan);
  auto missing = FolderWatch::open(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
}

}  // namespace
}  // namespace zorvik::platform
