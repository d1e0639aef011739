// A HOME that passes through a link above the home folder (a `/home` that points into `/var`):
// the home folder is taken at its real path when it is this user's own folder that nobody else
// may write to, and paths written through the link name the same places.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

namespace fs = std::filesystem;

// <root>/var/home/<name> is the home folder; <root>/home is a link to <root>/var/home.
struct LinkedHome {
  test::TempDir root;
  fs::path real;
  fs::path as_set;
  explicit LinkedHome(const std::string& name) {
    fs::create_directories(root.path() / "var" / "home" / name);
    fs::create_directory_symlink(root.path() / "var" / "home", root.path() / "home");
    real = fs::canonical(root.path() / "var" / "home" / name);
    as_set = root.path() / "home" / name;
  }
};

TEST(HomeFolder, IsTakenAtItsRealPathOnlyWhenItIsTheUsersOwnUnsharedFolder) {
  struct Case {
    std::string name;
    mode_t mode;
    bool other_owner;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"private", 0700, false, true},         {"readable", 0755, false, true},
      {"group-writable", 0770, false, false}, {"world-writable", 0703, false, false},
      {"someone-elses", 0700, true, false},
  };
  for (const Case& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    LinkedHome home(c.name);
    ASSERT_EQ(::chmod(home.real.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(home.real.c_str(), 65534, 65534), 0);
    }
    test::ScopedEnv env("HOME", home.as_set.string());
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    const fs::path expected = c.verified ? home.real : home.as_set;
    EXPECT_EQ(verified_home_dir(), c.verified ? std::optional(home.real) : std::nullopt) << c.name;
    EXPECT_EQ(home_dir(), expected) << c.name;
    EXPECT_EQ(data_dir(), expected / ".zorvik-studio") << c.name;
    auto relative = resolve_user_path("~/notes/../a.txt");
    ASSERT_TRUE(relative) << relative.error().message;
    EXPECT_EQ(*relative, expected / "a.txt") << c.name;
    // Written through the link, a path inside the home folder is the same place.
    auto through_link = resolve_user_path((home.as_set / "Documents" / "b.txt").string());
    ASSERT_TRUE(through_link) << through_link.error().message;
    EXPECT_EQ(*through_link, expected / "Documents" / "b.txt") << c.name;
  }
}

TEST(HomeFolder, OnlyTheHomeFolderItselfIsMappedAndAMissingOrFileHomeIsKeptAsSet) {
  LinkedHome home("ana");
  test::ScopedEnv env("HOME", home.as_set.string());
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  // A sibling of the home folder through the same link stays as written: only the home is trusted.
  const fs::path sibling = home.as_set.parent_path() / "bob" / "x";
  EXPECT_EQ(resolve_user_path(sibling.string()).value_or(fs::path()), sibling);
  // A name that merely begins like the home folder is not inside it.
  const fs::path longer = home.as_set.string() + "-other/x";
  EXPECT_EQ(resolve_user_path(longer.string()).value_or(fs::path()), longer);

  const fs::path missing = home.root.path() / "home" / "nobody-yet";
  test::ScopedEnv missing_env("HOME", missing.string());
  EXPECT_EQ(verified_home_dir(), std::nullopt);
  EXPECT_EQ(home_dir(), missing);
  // Made later, it is looked at again: a home that did not pass is not remembered.
  fs::create_directories(home.root.path() / "var" / "home" / "nobody-yet");
  ASSERT_EQ(::chmod((home.root.path() / "var" / "home" / "nobody-yet").c_str(), 0700), 0);
  EXPECT_EQ(home_dir(), fs::canonical(missing));

  test::write_file(home.root.path() / "plain-file", "x");
  test::ScopedEnv file_env("HOME", (home.root.path() / "plain-file").string());
  EXPECT_EQ(verified_home_dir(), std::nullopt);
}

}  // namespace
}  // namespace zorvik::foundation
