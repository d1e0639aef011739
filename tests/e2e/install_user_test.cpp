// The user installation the updater keeps, made by scripts/install-user.sh from the testing
// programs into a temporary HOME: the versioned folder, `current`, the command on the PATH, and
// the program started through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/version.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

TEST(InstallUser, TheInstalledCopyRunsThroughItsCurrentLink) {
  TempDir home;
  const fs::path build = fs::path(zorvik_testing_bin()).parent_path();
  const std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"ZORVIK_SKIP_DESKTOP_ENTRY", "1"}};
  for (int round = 0; round < 2; ++round) {  // a second install of the same version replaces it in place
    const ProcessResult installed =
        run_process({"/bin/bash", std::string(ZORVIK_SOURCE_DIR) + "/scripts/install-user.sh", build.string()},
                    {.env = env, .timeout_seconds = 60});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }
  const fs::path root = home.path() / ".local/lib/zorvik-studio";
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path(std::string(kAppVersion)));
  EXPECT_EQ(fs::read_symlink(home.path() / ".local/bin/zorvik-studio"), root / "current/zorvik-studio");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{std::string(kAppVersion), "current"})) << "no staging left";
  EXPECT_EQ(mode_of(root) & 077, 0u);
  for (const char* program : {"zorvik-studio", "zorvik-studio-desktop"})
    EXPECT_EQ(mode_of(root / std::string(kAppVersion) / program), 0755u) << program;

  // A `current` written as an absolute path still names the running version: a reinstall replaces
  // its programs in place and never removes the folder it runs from.
  fs::remove(root / "current");
  fs::create_directory_symlink(root / std::string(kAppVersion), root / "current");
  write_private_file(root / std::string(kAppVersion) / "kept-by-the-running-version", "x");
  const ProcessResult reinstalled =
      run_process({"/bin/bash", std::string(ZORVIK_SOURCE_DIR) + "/scripts/install-user.sh", build.string()},
                  {.env = env, .timeout_seconds = 60});
  ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.err;
  EXPECT_TRUE(fs::exists(root / std::string(kAppVersion) / "kept-by-the-running-version"));

  const ProcessResult smoke =
      run_process({(home.path() / ".local/bin/zorvik-studio").string(), "--smoke-check"}, {.env = env});
  EXPECT_EQ(smoke.exit_code, 0) << smoke.err;
  EXPECT_EQ(smoke.out, "{\"smoke\":\"ok\",\"skills\":40}\n");

  // Not a build folder: the script refuses one without both programs.
  TempDir empty;
  const ProcessResult refused = run_process(
      {"/bin/bash", std::string(ZORVIK_SOURCE_DIR) + "/scripts/install-user.sh", empty.path().string()}, {.env = env});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("is missing; build first"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zorvik::test
