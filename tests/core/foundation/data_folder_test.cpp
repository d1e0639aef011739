// Closing a data folder left open to other users: which folders are changed, the line that
// says so, and what is left alone.
#include <gtest/gtest.h>

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/foundation/data_folder.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// mode is what the folder has before the call. note also decides the mode expected afterwards:
// with a text the folder must end at 0700, with none it must keep the mode it had.
struct OpenFolderCase {
  const char* name;
  unsigned mode;
  std::optional<std::string> note;  // what follows the folder's path, none when nothing is said
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OpenFolderCase; a failure then shows the case name instead of raw bytes.
void PrintTo(const OpenFolderCase& c, std::ostream* out) { *out << c.name; }

class DataFolderAtStart : public ::testing::TestWithParam<OpenFolderCase> {};

TEST_P(DataFolderAtStart, IsClosedWhenOpenAndSaysSoOnce) {
  TempDir home;
  const fs::path folder = home.path() / ".zorvik-studio";
  fs::create_directory(folder);
  // chmod sets the exact mode. create_directory is subject to the umask, which could take away the
  // very bits a case is about.
  ASSERT_EQ(chmod(folder.c_str(), GetParam().mode), 0);
  std::ofstream(folder / "instructions.sqlite3") << "x";

  const auto note = foundation::close_open_data_folder(folder);
  ASSERT_EQ(note.has_value(), GetParam().note.has_value()) << note.value_or("");
  if (note) {
    EXPECT_EQ(*note, folder.string() + " " + *GetParam().note);
  }
  EXPECT_EQ(mode_of(folder), GetParam().note ? 0700u : GetParam().mode);
  EXPECT_EQ(read_text_file(folder / "instructions.sqlite3"), "x");
  // A second start finds nothing to do.
  EXPECT_EQ(foundation::close_open_data_folder(folder), std::nullopt);
}

// Access for either group or others is enough to count as open, as 0750 and 0703 show. 0500 gives
// them nothing, so it stays 0500 and is not raised to 0700.
INSTANTIATE_TEST_SUITE_P(
    Modes, DataFolderAtStart,
    ::testing::Values(OpenFolderCase{"everyone_reads", 0755, "was open to other users (mode 0755); it is now 0700"},
                      OpenFolderCase{"group_only", 0750, "was open to other users (mode 0750); it is now 0700"},
                      OpenFolderCase{"others_write", 0703, "was open to other users (mode 0703); it is now 0700"},
                      OpenFolderCase{"set_group_id", 02775, "was open to other users (mode 2775); it is now 0700"},
                      OpenFolderCase{"private", 0700, std::nullopt},
                      OpenFolderCase{"owner_read_only", 0500, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DataFolderAtStart, AnExtraAccessListEntryIsRemoved) {
  TempDir home;
  const fs::path folder = home.path() / ".zorvik-studio";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  // The named user is the extra entry. A list with a named entry must also carry a mask, hence the
  // m:: part; without it the list is not valid and cannot be set.
  acl_t acl = acl_from_text("u::rwx,u:65534:r-x,g::---,m::r-x,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl), 0) << "file system without access lists";
  acl_free(acl);

  const auto note = foundation::close_open_data_folder(folder);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->ends_with("with extra access-list entries); it is now 0700")) << *note;
  acl_t left = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(left, nullptr);
  int entries = 0;
  acl_entry_t entry;
  // acl_get_entry returns 1 for an entry, 0 at the end and -1 on error, so the loop stops on both.
  // A named user or mask left behind would raise the count above 3.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(left, id, &entry) == 1; id = ACL_NEXT_ENTRY) ++entries;
  acl_free(left);
  EXPECT_EQ(entries, 3);  // owner, group and other only
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(DataFolderAtStart, LeavesLinksFilesAndMissingFoldersAlone) {
  TempDir home;
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory_symlink(elsewhere, home.path() / "linked");
  // The target is open at 0755 and would be changed if the link were followed, so its untouched
  // mode shows that the link itself is what stops the call.
  EXPECT_EQ(foundation::close_open_data_folder(home.path() / "linked"), std::nullopt);
  EXPECT_EQ(mode_of(elsewhere), 0755u);

  std::ofstream(home.path() / "plain") << "x";
  ASSERT_EQ(chmod((home.path() / "plain").c_str(), 0644), 0);
  EXPECT_EQ(foundation::close_open_data_folder(home.path() / "plain"), std::nullopt);
  EXPECT_EQ(mode_of(home.path() / "plain"), 0644u);

  EXPECT_EQ(foundation::close_open_data_folder(home.path() / "missing"), std::nullopt);
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

TEST(DataFolderAtStart, AnotherUsersFolderIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "fixture needs root to give the folder away";
  TempDir home;
  const fs::path folder = home.path() / ".zorvik-studio";
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // A group of -1 leaves the group as it is. Root could still change this folder's mode, so the
  // unchanged 0755 shows that ownership decides, not a failed chmod.
  ASSERT_EQ(chown(folder.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(foundation::close_open_data_folder(folder), std::nullopt);
  EXPECT_EQ(mode_of(folder), 0755u);
}

}  // namespace
}  // namespace zorvik::test
