// The managed profile's folder and checks: the home rule, links on the path, folders others may
// enter, access-list entries for someone else, and another owner.
#include <gtest/gtest.h>

#include <unistd.h>

#include "browser_test_support.h"
#include "core/browser/managed_profile.h"
#include "platform/owner_only_files.h"

namespace zorvik::browser {
namespace {

namespace fs = std::filesystem;

// Checks where the managed profile folder lies and which folders pass as one, using temporary
// homes set through HOME and USERPROFILE. The second test starts from a profile that passes and
// spoils one property at a time, restoring it before the next step, so that each refusal has a
// single cause. Outcomes are compared as "ok" or as code and message in one line.
std::string verdict(const Result<void>& result) {
  return result ? "ok" : result.error().code + ": " + result.error().message;
}

TEST(ManagedProfile, TheFolderFollowsTheHomeRule) {
  test::TempDir other;
  {
    // A HOME of blanks counts as unset, so the folder is taken from USERPROFILE.
    test::ScopedEnv home("HOME", "  ");
    test::ScopedEnv profile("USERPROFILE", other.path().string());
    EXPECT_EQ(managed_profile_dir().value_or(""), other.path() / ".zorvik-studio" / "browser-automation" / "profile");
  }
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", "");
  const auto dir = managed_profile_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code + ": " + dir.error().message, "launch_failed: no HOME / USERPROFILE");
  // The check needs the home as well, so it fails the same way before judging the folder.
  EXPECT_EQ(verdict(verify_managed_browser_profile(other.path())), "launch_failed: no HOME / USERPROFILE");
}

TEST(ManagedProfile, OnlyAPrivateFolderOfThisUserInsideTheHomePasses) {
  test::TempDir base;
  const fs::path real_home = base.path() / "home";
  const fs::path profile = real_home / ".zorvik-studio" / "browser-automation" / "profile";
  ASSERT_TRUE(platform::create_private_directories(profile));
  const std::string symlink = "launch_failed: managed browser profile must not contain symlink ancestors";
  const std::string broad = "launch_failed: managed browser profile DACL grants access to a broad principal";
  {
    test::ScopedEnv home("HOME", real_home.string());
    EXPECT_EQ(verdict(verify_managed_browser_profile(profile)), "ok");

    fs::create_directory_symlink(profile, base.path() / "profile-link");
    // The link leads to the very folder that just passed, so the link alone causes the refusal.
    EXPECT_EQ(verdict(verify_managed_browser_profile(base.path() / "profile-link")), symlink);

    // Read and enter rights for the group are already too broad.
    fs::permissions(profile, fs::perms(0750));
    EXPECT_EQ(verdict(verify_managed_browser_profile(profile)), broad);
    fs::permissions(profile, fs::perms(0700));

    // This entry gives user 65534 no rights at all, yet its presence is enough for a refusal.
    ASSERT_EQ(test::run_process({"/usr/bin/setfacl", "-m", "u:65534:---", profile.string()}).exit_code, 0);
    EXPECT_EQ(verdict(verify_managed_browser_profile(profile)), broad);
    ASSERT_EQ(test::run_process({"/usr/bin/setfacl", "-b", profile.string()}).exit_code, 0);
    // Sets the plain mode again once the list is gone, so the next check starts from a known
    // state.
    fs::permissions(profile, fs::perms(0700));
    EXPECT_EQ(verdict(verify_managed_browser_profile(profile)), "ok");

    const fs::path elsewhere = base.path() / "elsewhere";
    ASSERT_TRUE(platform::create_private_directories(elsewhere));
    EXPECT_EQ(verdict(verify_managed_browser_profile(elsewhere)),
              "launch_failed: managed browser profile escaped the host home");
    // Giving a folder to another user takes root, so this step is left out for ordinary users.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(profile.c_str(), 65534, 65534), 0);
      EXPECT_EQ(verdict(verify_managed_browser_profile(profile)),
                "launch_failed: managed browser profile is not owned by the current user");
      ASSERT_EQ(::chown(profile.c_str(), 0, 0), 0);
    }
  }
  // A home reached through a link is taken at its real path, so the profile below it passes.
  fs::create_directory_symlink(real_home, base.path() / "home-link");
  test::ScopedEnv home("HOME", (base.path() / "home-link").string());
  EXPECT_EQ(verdict(verify_managed_browser_profile(*managed_profile_dir())), "ok");
}

}  // namespace
}  // namespace zorvik::browser
