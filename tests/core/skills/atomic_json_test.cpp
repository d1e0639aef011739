// Whole-file JSON writes: the temporary name each target goes through, a target replaced whole,
// a missing folder that fails naming the temporary file and creates nothing, a leftover temporary
// file of an earlier write, and empty content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/skills/atomic_json.h"
#include "support/test_support.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

// Only the last extension is replaced, so "a.b.json" gives "a.b.tmp", and a leading dot does not
// begin an extension, so ".config" gains one. Targets in a folder that differ only in their
// extension share a temporary name.
TEST(AtomicJson, TheTemporaryNameReplacesTheExtensionOrAddsOne) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  for (const Case& c : {Case{"/d/state.json", "/d/state.tmp"}, Case{"/d/source.py", "/d/source.tmp"},
                        Case{"/d/a.b.json", "/d/a.b.tmp"}, Case{"/d/notes", "/d/notes.tmp"},
                        Case{"/d/.config", "/d/.config.tmp"}, Case{"/d/.config.json", "/d/.config.tmp"}}) {
    EXPECT_EQ(atomic_temporary_path(c.target), fs::path(c.temporary)) << c.target;
  }
}

TEST(AtomicJson, ALongerOldTargetIsReplacedWholeAndNoTemporaryFileStays) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  // The stream is a temporary object, closed at the end of this statement, so all 4096 bytes are
  // on disk before the write. The new content has 7, and any old tail would show.
  std::ofstream(target) << std::string(4096, 'x');
  ASSERT_TRUE(atomic_write_json(target, R"({"a":1})"));
  EXPECT_EQ(test::read_text_file(target), R"({"a":1})");
  EXPECT_EQ(test::mode_of(target) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
  // Counting the entries also catches a file left under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicJson, AMissingFolderFailsNamingTheTemporaryFileAndCreatesNothing) {
  test::TempDir dir;
  const fs::path target = dir.path() / "absent" / "state.json";
  auto written = atomic_write_json(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  // Only the prefix is compared, as the system's reason follows the colon.
  EXPECT_TRUE(written.error().message.starts_with("write " + (dir.path() / "absent" / "state.tmp").string() + ": "))
      << written.error().message;
  // The write does not make parent folders; a caller has to create them first.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(AtomicJson, ALeftoverTemporaryFileOrLinkDoesNotDisturbTheNextWrite) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // Longer than "new" on purpose: if the old file were reused without being emptied, its tail
  // would end up in the target.
  std::ofstream(dir.path() / "state.tmp") << "stale and much longer than the new content";
  ASSERT_TRUE(atomic_write_json(target, "new"));
  EXPECT_EQ(test::read_text_file(target), "new");
  // A link left at the temporary name is removed, never written through.
  fs::create_symlink(outside, dir.path() / "state.tmp");
  ASSERT_TRUE(atomic_write_json(target, "newer"));
  EXPECT_EQ(test::read_text_file(target), "newer");
  EXPECT_EQ(test::read_text_file(outside), "keep");
  // symlink_status looks at the name itself without following it, so even a dangling link would
  // count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "state.tmp")));
}

TEST(AtomicJson, EmptyContentGivesAnEmptyFileAndANameWithoutExtensionWorks) {
  test::TempDir dir;
  ASSERT_TRUE(atomic_write_json(dir.path() / "notes", ""));
  EXPECT_EQ(fs::file_size(dir.path() / "notes"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));
}

TEST(AtomicJson, ATargetThatIsAFolderFailsAtTheRenameNamingTheTarget) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  fs::create_directory(target);
  // A file cannot be renamed over a folder, so the failure comes only at the last step, and the
  // message names the target instead of the temporary file. The file inside shows that the folder
  // was not cleared to make way.
  std::ofstream(target / "inside") << "x";
  auto written = atomic_write_json(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  EXPECT_TRUE(written.error().message.starts_with("rename " + target.string() + ": ")) << written.error().message;
  EXPECT_EQ(test::read_text_file(target / "inside"), "x");
}

}  // namespace
}  // namespace zorvik::skills
