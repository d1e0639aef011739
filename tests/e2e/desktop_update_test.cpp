// The overlay's update banner in the running application: a release feed offering a newer
// release signed with the key the testing program is given shows "Version V is available"; Install
// reaches the updater, which refuses a copy run from the build folder and says so in the banner.
// A copy installed by scripts/install-user.sh installs a raised build from the banner and comes
// back running it, in the same process; a release signed with another key changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/version.h"
#include "core/setup/auto_update.h"
#include "core/updates/release.h"
#include "core/updates/release_key.h"
#include "support/desktop_session.h"
#include "support/release_feed.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string next_version() {
  auto v = updates::parse_semantic_version(kAppVersion).value();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

TEST(DesktopUpdate, TheBannerOffersAVerifiedReleaseAndShowsWhyTheInstallFailed) {
  ReleaseFeed feed;
  MinisignKey maker;
  const std::string manifest = feed.manifest(next_version(), {{"zorvik-studio", "a"}, {"zorvik-studio-desktop", "b"}});
  feed.offer(manifest, maker.sign(manifest));
  ScopedEnv key(updates::test_seams::kTestReleaseKeyVariable, maker.built_in_form());
  ScopedEnv resolve(web::kTestResolveVariable, "+updates.test=127.0.0.1");
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  ASSERT_TRUE(
      s.wait_for("return document.getElementById('update-banner').classList.contains('shown') && "
                 "document.getElementById('update-text').textContent === 'Version " +
                 next_version() + " is available';"))
      << s.run_sync("return document.getElementById('update-text').textContent");
  s.run_sync("document.getElementById('update-install').click(); return true;");
  // The testing program runs from the build folder, which is no versioned installation.
  EXPECT_TRUE(s.wait_for("return document.getElementById('update-error').textContent === 'install returned Err';"))
      << s.run_sync("return document.getElementById('update-error').textContent");
}

// Calls a command from the page and answers {ok, value} or {ok:false, error}.
std::string update_call(const std::string& name) {
  return "window.__ZORVIK__.core.invoke(" + json(name).dump() +
         ", {}).then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

// What the installation holds: each entry's name with its link target or its files' digests.
std::map<std::string, std::string> installation_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const std::string& name : names_in(root)) {
    const fs::path entry = root / name;
    if (fs::is_symlink(entry)) {
      state[name] = "-> " + fs::read_symlink(entry).string();
      continue;
    }
    std::string files;
    for (const std::string& file : names_in(entry))
      files += file + " " + std::to_string(mode_of(entry / file)) + " " +
               hex_lower(sha256(read_text_file(entry / file))) + "\n";
    state[name] = files;
  }
  return state;
}

std::string link_of(const fs::path& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// scripts/install-user.sh puts the testing programs into the session's home, and the session
// starts them through the command it made; answers the installation's root.
fs::path install_copy(DesktopSession& s) {
  std::map<std::string, std::string> env = s.app_env();
  env["ZORVIK_SKIP_DESKTOP_ENTRY"] = "1";
  const fs::path build = fs::path(zorvik_testing_bin()).parent_path();
  const ProcessResult installed = run_process(
      {"/bin/bash", std::string(ZORVIK_SOURCE_DIR) + "/scripts/install-user.sh", build.string()}, {.env = env});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  s.use_program(s.home_as_set() / ".local/bin/zorvik-studio");
  return s.home() / ".local/lib/zorvik-studio";
}

// The digests and modes a release's files have once installed.
std::string installed_files(const std::vector<FeedFile>& programs) {
  std::string files;
  for (const FeedFile& program : programs)
    files += program.name + " " + std::to_string(0755u) + " " + hex_lower(sha256(program.bytes)) + "\n";
  return files;
}

std::string feed_path_of(const std::string& version) {
  return "/api/zorvik/updates/linux-" + platform::machine_architecture() + "/" + version;
}

bool feed_asked(const ReleaseFeed& feed, const std::string& path) {
  for (const RecordedRequest& request : feed.requests())
    if (request.target == path) return true;
  return false;
}

std::size_t update_log_mentions(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DesktopUpdate, AnInstalledCopyInstallsARaisedBuildAndComesBackRunningIt) {
  const std::string running(kAppVersion);
  const std::string raised = next_version();
  ReleaseFeed feed;
  std::vector<FeedFile> programs = raised_testing_programs(raised);
  const std::string manifest = feed.manifest(raised, programs);
  const std::string raised_files = installed_files(programs);
  for (FeedFile& program : programs) feed.serve(program.name, std::move(program.bytes));  // held once
  MinisignKey maker;
  MinisignKey stranger;
  feed.offer(manifest, stranger.sign(manifest));
  ScopedEnv key(updates::test_seams::kTestReleaseKeyVariable, maker.built_in_form());
  ScopedEnv resolve(web::kTestResolveVariable, "+updates.test=127.0.0.1");
  // Only the owner's click installs here; the start's own task checks and leaves it to the banner.
  ScopedEnv manual("QUILLMERE_DISABLE_AUTO_INSTALL", "1");
  DesktopSession s;
  const fs::path root = install_copy(s);
  const auto as_installed = installation_state(root);
  ASSERT_EQ(as_installed.at("current"), "-> " + running);

  // Signed with another key: no banner, the check and the install both refused, nothing moved.
  ASSERT_TRUE(s.start({"--demo"}));
  const json check = s.run_async(update_call("updater_check"));
  EXPECT_EQ(check["ok"], false) << check.dump();
  EXPECT_TRUE(
      check["error"]["message"].get<std::string>().starts_with("release manifest signature verification failed: "))
      << check.dump();
  const json refused = s.run_async(update_call("updater_install"));
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused.dump().find("signature"), std::string::npos) << refused.dump();
  EXPECT_EQ(s.run_sync("return document.getElementById('update-banner').classList.contains('shown');"), false);
  EXPECT_EQ(installation_state(root), as_installed);
  for (const RecordedRequest& request : feed.requests())
    EXPECT_FALSE(request.target.starts_with("/files/")) << "downloaded " << request.target;

  // Signed by the maker: the banner offers it, Install swaps it in and the process comes back as
  // the raised build.
  feed.offer(manifest, maker.sign(manifest));
  ASSERT_TRUE(s.restart({"--demo"}));
  ASSERT_TRUE(
      s.wait_for("return document.getElementById('update-banner').classList.contains('shown') && "
                 "document.getElementById('update-text').textContent === 'Version " +
                 raised + " is available';"))
      << s.run_sync("return document.getElementById('update-text').textContent");
  const std::vector<pid_t> app = s.app_pids();
  ASSERT_EQ(app.size(), 1u);
  const fs::path exe = "/proc/" + std::to_string(app[0]) + "/exe";
  EXPECT_EQ(link_of(exe), (root / running / "zorvik-studio-desktop").string());
  EXPECT_FALSE(feed_asked(feed, feed_path_of(raised)));
  const std::size_t kept_at_first = descriptors_open_across_exec(app[0]).size();
  s.run_sync("document.getElementById('update-install').click(); return true;");

  // The same process now runs the raised build's desktop program (the entry handed over again),
  // and that program asks the feed as the raised version: its own version answer.
  EXPECT_TRUE(wait_until([&] { return link_of(exe) == (root / raised / "zorvik-studio-desktop").string(); },
                         kDesktopStepSeconds))
      << link_of(exe);
  EXPECT_TRUE(wait_until([&] { return feed_asked(feed, feed_path_of(raised)); }, kDesktopStepSeconds));
  EXPECT_FALSE(process_ended(app[0]));
  // The old version's descriptors did not stay open in the new one: once its start has settled,
  // no more than it had itself (while it starts, its libraries may hold a file open for a moment).
  EXPECT_TRUE(
      wait_until([&] { return descriptors_open_across_exec(app[0]).size() <= kept_at_first; }, kDesktopStepSeconds))
      << ::testing::PrintToString(descriptors_open_across_exec(app[0]));

  const auto after = installation_state(root);
  EXPECT_EQ(after.at("current"), "-> " + raised);
  EXPECT_EQ(after.at(running), as_installed.at(running)) << "the previous version is kept as it was";
  EXPECT_EQ(after.at(raised), raised_files);
  EXPECT_EQ(after.size(), 3u) << "no partial folder stays";
}

// By itself after the start: the task pins the attempt, installs, and the process comes back as
// the raised build, which finds the pin naming another version than its own and clears it. The
// start's deep link was routed once; the new version is not given it again (a "send" would run
// its turn twice).
TEST(DesktopUpdate, TheStartInstallsARaisedBuildByItselfAndTheNewVersionClearsThePin) {
  const std::string running(kAppVersion);
  const std::string raised = next_version();
  ReleaseFeed feed;
  std::vector<FeedFile> programs = raised_testing_programs(raised);
  const std::string manifest = feed.manifest(raised, programs);
  const std::string raised_files = installed_files(programs);
  for (FeedFile& program : programs) feed.serve(program.name, std::move(program.bytes));  // held once
  MinisignKey maker;
  feed.offer(manifest, maker.sign(manifest));
  ScopedEnv key(updates::test_seams::kTestReleaseKeyVariable, maker.built_in_form());
  ScopedEnv resolve(web::kTestResolveVariable, "+updates.test=127.0.0.1");
  ScopedEnv automatic("QUILLMERE_DISABLE_AUTO_INSTALL", std::nullopt);
  // The task checks 2 s after the start and installs 2 s after that (3 s and 8 s in the shipped
  // program).
  ScopedEnv sooner(setup::test_seams::kTestAutoUpdateWaitVariable, "2000");
  DesktopSession s;
  const fs::path root = install_copy(s);
  const auto as_installed = installation_state(root);
  // The task installs some 4 s after the start; on a slow machine that may come before the page
  // has loaded, so what counts is the process and what runs in it afterwards.
  (void)s.start({"zorvik-studio://send?text=once"});
  std::vector<pid_t> app;
  ASSERT_TRUE(wait_until(
      [&] {
        app = s.app_pids();
        return app.size() == 1;
      },
      kDesktopStepSeconds));
  const fs::path exe = "/proc/" + std::to_string(app[0]) + "/exe";

  EXPECT_TRUE(wait_until([&] { return link_of(exe) == (root / raised / "zorvik-studio-desktop").string(); },
                         kDesktopStepSeconds))
      << link_of(exe);
  const std::string cleared = "[updater] previous auto-install v" + running + " \u2192 v" + raised +
                              " succeeded (now on v" + raised + "); clearing pin";
  EXPECT_TRUE(wait_until([&] { return read_text_file(s.home() / "app.log").find(cleared) != std::string::npos; },
                         kDesktopStepSeconds))
      << read_text_file(s.home() / "app.log");
  EXPECT_FALSE(fs::exists(s.home() / ".zorvik-studio" / "last-update-attempt.json"));
  EXPECT_TRUE(wait_until([&] { return feed_asked(feed, feed_path_of(raised)); }, kDesktopStepSeconds));
  const auto after = installation_state(root);
  EXPECT_EQ(after.at("current"), "-> " + raised);
  EXPECT_EQ(after.at(running), as_installed.at(running));
  EXPECT_EQ(after.at(raised), raised_files);
  EXPECT_EQ(read_text_file("/proc/" + std::to_string(app[0]) + "/cmdline").find("zorvik-studio://"), std::string::npos);
  EXPECT_EQ(update_log_mentions(read_text_file(s.home() / "app.log"), "[deep-link] URL: "), 1u)
      << read_text_file(s.home() / "app.log");
}

}  // namespace
}  // namespace zorvik::test
