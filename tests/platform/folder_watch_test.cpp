// The folder watch on a real folder: the entries others create, write, move and delete are each
// named once, a quiet folder reports nothing, and a folder that goes away asks for a rescan. The
// watch of several folders: reading never counts as a change, and every way the folders' entries
// or the folders themselves change does, a parent moved or a link retargeted included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/folder_read.h"
#include "platform/folder_watch.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

// The order in which the watch reports names is not part of the test, so they are sorted before
// they are compared. The list is taken by value, which leaves the reported changes as they were.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Changes made between two reads are gathered into one list. Files that are to leave, arrive or
// vanish are made before the watch opens, so their creation does not count.
TEST(FolderWatch, NamesEachTouchedEntryOnce) {
  test::TempDir dir;
  test::TempDir elsewhere;
  test::write_private_file(dir.path() / "leaving.json", "x");
  test::write_private_file(elsewhere.path() / "arriving.json", "x");
  test::write_private_file(dir.path() / "gone.json", "x");
  auto watch = FolderWatch::open(dir.path());
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_TRUE(watch->read_changes().names.empty());

  // Two writes to one name, each with its own events, must still give a single new.json in the
  // list.
  test::write_private_file(dir.path() / "new.json", "first");
  test::write_private_file(dir.path() / "new.json", "second");
  fs::rename(dir.path() / "leaving.json", elsewhere.path() / "leaving.json");
  fs::rename(elsewhere.path() / "arriving.json", dir.path() / "arriving.json");
  fs::remove(dir.path() / "gone.json");
  // This change is in the folder that is not watched; "deeper" must be missing from the names
  // below.
  fs::create_directory(elsewhere.path() / "deeper");
  const FolderChanges changes = watch->read_changes();
  EXPECT_FALSE(changes.rescan);
  EXPECT_EQ(sorted(changes.names),
            (std::vector<std::string>{"arriving.json", "gone.json", "leaving.json", "new.json"}));
  // The read before took the changes with it, so a second read finds none, and the watch goes on.
  EXPECT_TRUE(watch->read_changes().names.empty());
  EXPECT_TRUE(watch->watching());
}

// Removing the watched folder ends the watch: the next read asks for a rescan, watching() turns
// false and a further read is quiet. A caller that misses that one answer gets no second one.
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

// For each kind of change, a fresh store and a fresh watch are made, three rounds of reading must
// stay quiet, and then the change must show either as names in the right folder or as a rescan.
TEST(FolderSetWatch, ReadingIsQuietAndEveryChangeIsNamedInItsFolderOrAsksForARescan) {
  test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  const fs::path root = dir.path() / "root";
  const fs::path first = root / "first";
  const fs::path second = root / "second";
  const fs::path linked = dir.path() / "linked";
  // The two watched folders, the second reached through a link, and their files.
  const auto make_store = [&] {
    // What an earlier case left is cleared first: it may have moved the root, removed a folder or
    // pointed the link elsewhere. Creating the link again would throw if the old one were still
    // there.
    fs::remove_all(root);
    fs::remove_all(dir.path() / "moved");
    fs::remove(linked);
    fs::create_directories(first);
    fs::create_directories(second);
    fs::create_directory_symlink(second, linked);
    test::write_private_file(first / "a.json", "first a");
    test::write_private_file(second / "b.json", "second b");
    test::write_private_file(outside / "arriving.json", "x");
  };
  using Names = std::vector<std::vector<std::string>>;
  // An empty outer list stands for a rescan. It differs from {{}, {}}, which means two watched
  // folders with nothing changed in either.
  const Names rescan;
  // The outer list has one entry for each folder, in the order they were added. A change to a.json
  // in the first folder gives {{"a.json"}, {}}, one to b.json in the second gives {{},
  // {"b.json"}}, and a rename names both the old and the new entry.
  const struct {
    const char* change;
    std::function<void()> make;
    Names named;  // none: a rescan
  } changes[] = {
      {"a file written in place",
       [&] { std::ofstream(first / "a.json", std::ios::binary | std::ios::in | std::ios::out) << "F"; },
       {{"a.json"}, {}}},
      {"a file cut short", [&] { fs::resize_file(second / "b.json", 1); }, {{}, {"b.json"}}},
      {"a file others may read",
       [&] { fs::permissions(first / "a.json", fs::perms::others_read, fs::perm_options::add); },
       {{"a.json"}, {}}},
      {"a file's times set back",
       [&] { fs::last_write_time(first / "a.json", fs::file_time_type{}); },
       {{"a.json"}, {}}},
      {"a new file", [&] { test::write_private_file(second / "c.json", "c"); }, {{}, {"c.json"}}},
      {"a file removed", [&] { fs::remove(first / "a.json"); }, {{"a.json"}, {}}},
      {"a file renamed", [&] { fs::rename(first / "a.json", first / "z.json"); }, {{"a.json", "z.json"}, {}}},
      {"a file moved in",
       [&] { fs::rename(outside / "arriving.json", second / "arriving.json"); },
       {{}, {"arriving.json"}}},
      {"a folder made inside", [&] { fs::create_directory(first / "deeper"); }, {{"deeper"}, {}}},
      {"a watched folder removed", [&] { fs::remove_all(first); }, rescan},
      {"a watched folder given other permissions", [&] { fs::permissions(second, fs::perms::owner_all); }, rescan},
      {"the folders' parent moved and another put in its place",
       [&] {
         fs::rename(root, dir.path() / "moved");
         fs::create_directories(first);
         fs::create_directories(second);
       },
       rescan},
      {"the link retargeted",
       [&] {
         fs::remove(linked);
         fs::create_directory_symlink(outside, linked);
       },
       rescan},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    make_store();
    // The watch is opened after the store is made, so that building the files does not count as a
    // change.
    auto watch = FolderSetWatch::open();
    ASSERT_TRUE(watch) << watch.error().message;
    // The second folder is added by the path of its link, not by its own. The watch therefore has
    // to notice when that link leads elsewhere, though the folder behind it has not changed.
    for (const fs::path& folder : {first, linked}) {
      auto open = open_directory_following(folder);
      ASSERT_TRUE(open);
      ASSERT_TRUE(watch->add(*open, folder)) << folder;
    }
    // What a listing does: names, descriptions and whole reads, many times over.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(test::read_text_file(first / "a.json"), "first a");
      auto open = open_directory_following(linked);
      ASSERT_TRUE(open);
      EXPECT_TRUE(names_in_folder(*open));
      EXPECT_TRUE(describe_entry(*open, "b.json"));
      // Reading after each round, not just after the last, shows that opening folders, listing
      // names and reading contents leave nothing behind that would later look like a change.
      const FolderSetChanges quiet = watch->read_changes();
      EXPECT_FALSE(quiet.rescan);
      EXPECT_EQ(quiet.names, (Names{{}, {}}));
    }
    c.make();
    const FolderSetChanges changed = watch->read_changes();
    // A case without names must ask for a rescan, and a case with names must not ask for one. When
    // a rescan is asked for, the names are not compared.
    EXPECT_EQ(changed.rescan, c.named.empty());
    if (!c.named.empty()) {
      EXPECT_EQ(changed.names, c.named);
      EXPECT_EQ(watch->read_changes().names, (Names{{}, {}})) << "each change is named once";
    }
    // The folders made again as they were: a rescan, and from then on always one.
    make_store();
    // Both reads must ask for a rescan, although folders with the same names and files are back in
    // place. This differs from the watch of a single folder above, which asks once and then falls
    // silent.
    EXPECT_TRUE(watch->read_changes().rescan);
    EXPECT_TRUE(watch->read_changes().rescan);
  }
}

}  // namespace
}  // namespace zorvik::platform
