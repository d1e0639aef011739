// The trust rule for executables on this system: Debian's chromium passes; copies, files in no
// package, files under a folder anyone may write and pattern characters do not.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/executable_trust.h"
#include "support/test_support.h"

namespace zorvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableTrust, PackagedRootOwnedExecutablesAlonePass) {
  EXPECT_TRUE(is_trusted_executable("/usr/lib/chromium/chromium"));
  EXPECT_TRUE(is_trusted_executable("/usr/bin/../lib/chromium/chromium"));
  EXPECT_FALSE(is_trusted_executable("/etc/hostname"));  // in no package and not executable

  test::TempDir open_folder;  // under /tmp, which anyone may write
  fs::permissions(open_folder.path(), fs::perms(0777));
  const fs::path copy = open_folder.path() / "chromium";
  fs::copy_file("/usr/bin/true", copy);
  EXPECT_FALSE(is_trusted_executable(copy));

  if (::geteuid() != 0) return;  // the cases below need folders only root may write
  char templ[] = "/root/zorvik-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path private_folder = templ;
  ::chmod(templ, 0755);
  const fs::path unpackaged = private_folder / "tool";
  fs::copy_file("/usr/bin/true", unpackaged);
  EXPECT_FALSE(is_trusted_executable(unpackaged));
  fs::create_directory(private_folder / "a*b");
  fs::create_symlink("/usr/lib/chromium/chromium", private_folder / "a*b" / "link");
  EXPECT_TRUE(is_trusted_executable(private_folder / "a*b" / "link")) << "links resolve before the rule applies";
  fs::copy_file("/usr/bin/true", private_folder / "a*b" / "tool");
  EXPECT_FALSE(is_trusted_executable(private_folder / "a*b" / "tool"));
  fs::remove_all(private_folder);
}

TEST(ExecutableTrust, PackageSearchLinesNameThePathExactly) {
  const std::string path = "/usr/lib/chromium/chromium";
  EXPECT_TRUE(dpkg_search_lists("chromium: /usr/lib/chromium/chromium\n", path));
  EXPECT_TRUE(dpkg_search_lists("libfoo:amd64, libfoo:i386: /usr/lib/chromium/chromium\n", path));
  EXPECT_FALSE(dpkg_search_lists("diversion by x from: /usr/lib/chromium/chromium\n", path));
  EXPECT_FALSE(dpkg_search_lists("chromium: /usr/lib/chromium/chromium-sandbox\n", path));
  EXPECT_FALSE(dpkg_search_lists("chromium: /usr/lib/chromium\n", path));
  EXPECT_FALSE(dpkg_search_lists(": /usr/lib/chromium/chromium\n", path));
}

}  // namespace
}  // namespace zorvik::platform
