// The install of a verified release into the versioned layout, against a loopback file host: the
// two programs land executable and `current` moves; a file that does not match the signed
// manifest, a copy outside the layout, and a crash at the swap leave the running version, its
// files and `current` as they were, and no partial folder stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/foundation/state_file.h"
#include "core/updates/installation.h"
#include "core/updates/release.h"
#include "platform/path_entries.h"
#include "support/release_feed.h"

namespace zorvik::updates {
namespace {

namespace fs = std::filesystem;

const std::string kStudio = "#!/bin/sh\necho new studio \"$@\"\n";
const std::string kDesktop = "#!/bin/sh\necho new desktop\n";

class ReleaseInstall : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ReleaseFeed feed;
  fs::path root = home.path() / ".local/lib/zorvik-studio";
  fs::path running = root / "0.2.76";

  void SetUp() override {
    fs::create_directories(running);
    for (const char* program : {"zorvik-studio", "zorvik-studio-desktop"}) {
      test::write_file(running / program, "#!/bin/sh\necho old\n");
      fs::permissions(running / program, fs::perms(0755));
    }
    fs::create_symlink("0.2.76", root / "current");
    test_seams::set_executable_folder(running);
    test_seams::clear_recorded_relaunches();
    feed.serve("zorvik-studio", kStudio);
    feed.serve("zorvik-studio-desktop", kDesktop);
  }
  void TearDown() override { test_seams::set_executable_folder({}); }

  ReleaseManifest release(const std::string& version = "0.2.77") {
    return read_release_manifest(
               feed.manifest(version, {{"zorvik-studio", kStudio}, {"zorvik-studio-desktop", kDesktop}}))
        .value();
  }
  std::string current() const { return platform::read_symbolic_link(root / "current").value().string(); }
  std::vector<std::string> entries() const { return test::names_in(root); }
  void expect_untouched(const std::string& why) const {
    EXPECT_EQ(current(), "0.2.76") << why;
    EXPECT_EQ(test::read_text_file(running / "zorvik-studio"), "#!/bin/sh\necho old\n") << why;
    EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.76", "current"})) << why;
  }
};

TEST_F(ReleaseInstall, AVerifiedReleaseLandsExecutableAndCurrentMoves) {
  // An older version beside the running one goes; the running one stays for a way back.
  fs::create_directories(root / "0.2.70");
  const auto layout = installation_layout();
  ASSERT_TRUE(layout) << layout.error().message;
  auto partial = download_release(*layout, release());
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(test::mode_of(*partial) & 0777, 0700u);
  ASSERT_EQ(test::outcome(publish_release(*layout, release(), *partial)), "ok");

  EXPECT_EQ(current(), "0.2.77");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.76", "0.2.77", "current"}));
  EXPECT_EQ(test::read_text_file(root / "current/zorvik-studio"), kStudio);
  EXPECT_EQ(test::read_text_file(root / "current/zorvik-studio-desktop"), kDesktop);
  for (const char* program : {"zorvik-studio", "zorvik-studio-desktop"})
    EXPECT_EQ(test::mode_of(root / "0.2.77" / program) & 07777, 0755u) << program;

  const Error relaunched = relaunch(*layout);
  EXPECT_EQ(relaunched.code, test_seams::kRelaunchRecorded);
  const auto recorded = test_seams::recorded_relaunches();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].program, root / "current/zorvik-studio");
  EXPECT_FALSE(recorded[0].arguments.empty()) << "the original arguments go along";
}

TEST_F(ReleaseInstall, AFileThatDoesNotMatchTheSignedManifestChangesNothing) {
  const std::pair<const char*, std::string> served[] = {
      {"longer", kStudio + "x"},
      {"shorter", kStudio.substr(1)},
      {"another digest", std::string(kStudio.size(), 'x')},
  };
  const auto layout = installation_layout().value();
  for (const auto& [what, bytes] : served) {
    feed.serve("zorvik-studio", bytes);
    const auto partial = download_release(layout, release());
    ASSERT_FALSE(partial) << what;
    EXPECT_EQ(partial.error().message, "downloaded zorvik-studio failed to verify against the signed manifest") << what;
    expect_untouched(what);
  }
  // A file the host does not have: a plain failure, nothing changed either.
  feed.serve("zorvik-studio", kStudio);
  auto m = release();
  m.files[1].url = feed.file_url("missing");
  const auto partial = download_release(layout, m);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "download of zorvik-studio-desktop answered HTTP 404");
  expect_untouched("a missing file");
}

TEST_F(ReleaseInstall, OnlyTheVersionedLayoutIsUpdatable) {
  const fs::path build = home.path() / "build";
  fs::create_directories(build);
  test_seams::set_executable_folder(build);
  const std::string refused = "this copy runs from " + build.string() +
                              ", which is not an updatable installation; install releases with "
                              "scripts/install-user.sh, or update it the way it was installed";
  EXPECT_EQ(test::outcome(installation_layout()), "not_updatable: " + refused);
  // A version folder that `current` does not name is no running installation either.
  fs::create_directories(root / "0.2.75");
  test_seams::set_executable_folder(root / "0.2.75");
  EXPECT_FALSE(installation_layout());
}

TEST_F(ReleaseInstall, ACrashAtTheSwapLeavesCurrentAndTheNextInstallGoesThrough) {
  const auto layout = installation_layout().value();
  // An earlier install that ended during its download left a partial folder.
  auto first = download_release(layout, release());
  ASSERT_TRUE(first);
  auto partial = download_release(layout, release());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(fs::exists(*first)) << "the next install removes what an interrupted one left";

  // A child doing the swap is killed just before the link's rename.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool moved = false;
    foundation::test_seams::set_step_observer([&](foundation::test_seams::Step step) {
      if (step == foundation::test_seams::Step::moved) moved = true;
      if (moved && step == foundation::test_seams::Step::temporary_created) ::_exit(9);
    });
    (void)publish_release(layout, release(), *partial);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not stop at the swap";
  EXPECT_EQ(current(), "0.2.76");
  EXPECT_EQ(test::read_text_file(running / "zorvik-studio"), "#!/bin/sh\necho old\n");

  auto again = download_release(layout, release());
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(test::outcome(publish_release(layout, release(), *again)), "ok");
  EXPECT_EQ(current(), "0.2.77");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0.2.76", "0.2.77", "current"})) << "no partial folder, no stray link";
}

}  // namespace
}  // namespace zorvik::updates
