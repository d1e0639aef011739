// The real path of a path on a real file system: a plain path without links is its own, a link
// anywhere on the way is followed, and every call looks again.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_objects.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Each case gives a path and the real path it must lead to. Links are followed both in the middle
// of a path and at its end, and ".." and a trailing separator are gone from the answer.
TEST(RealPath, NamesWhatTheWalkReachesWithLinksFollowed) {
  TempDir temp;
  // The expected paths are built from this base, so it must hold no links itself; a temporary
  // folder reached through a link would make even the plain case differ.
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "real" / "inner");
  std::ofstream(base / "real" / "inner" / "file.txt") << "x";
  fs::create_directory_symlink(base / "real", base / "linked");
  fs::create_symlink(base / "real" / "inner" / "file.txt", base / "real" / "alias.txt");
  struct Case {
    fs::path path;
    fs::path real;
  };
  const std::vector<Case> cases = {
      {base / "real" / "inner" / "file.txt", base / "real" / "inner" / "file.txt"},
      {base / "linked" / "inner" / "file.txt", base / "real" / "inner" / "file.txt"},
      {base / "real" / "alias.txt", base / "real" / "inner" / "file.txt"},
      {base / "real" / "inner" / ".." / "inner" / "file.txt", base / "real" / "inner" / "file.txt"},
      {base / "linked" / "inner" / "", base / "real" / "inner"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    auto real = platform::real_path_of(c.path);
    ASSERT_TRUE(real) << c.path << ": " << real.error().message();
    EXPECT_EQ(*real, c.real) << c.path;
  }
  // The first two names lead to no entry. The third goes on below a regular file, which the system
  // reports as ENOTDIR rather than ENOENT, so either code passes.
  for (const fs::path& missing : {base / "real" / "absent.txt", base / "linked" / "absent" / "file.txt",
                                  base / "real" / "inner" / "file.txt" / "below"}) {
    auto real = platform::real_path_of(missing);
    ASSERT_FALSE(real) << missing;
    EXPECT_TRUE(real.error().value() == ENOENT || real.error().value() == ENOTDIR) << missing;
  }
}

TEST(RealPath, AFolderSwappedForALinkBetweenTwoCallsIsSeenByTheSecond) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "work");
  fs::create_directories(base / "elsewhere");
  std::ofstream(base / "work" / "a.txt") << "a";
  std::ofstream(base / "elsewhere" / "a.txt") << "b";
  EXPECT_EQ(*platform::real_path_of(base / "work" / "a.txt"), base / "work" / "a.txt");
  // The path string stays the same while its folder is renamed away and a link takes the name. An
  // answer remembered from the first call would still name work/a.txt and fail here.
  fs::rename(base / "work", base / "moved");
  fs::create_directory_symlink(base / "elsewhere", base / "work");
  EXPECT_EQ(*platform::real_path_of(base / "work" / "a.txt"), base / "elsewhere" / "a.txt");
}

}  // namespace
}  // namespace zorvik::test
