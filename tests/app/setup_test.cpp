// The setup step's order of effects and the first-window decision, through a recording shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/fake_shell.h"
#include "app/setup.h"
#include "core/authority/grant_high_water.h"
#include "core/engine/evidence_files.h"
#include "platform/running_process.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using Ops = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

struct FirstWindowCase {
  const char* name;
  bool demo;
  bool credentials;
  bool profile;
  Ops ops;
  Events events;
  bool profile_asked;
};

void PrintTo(const FirstWindowCase& c, std::ostream* out) { *out << c.name; }

class FirstWindowTest : public ::testing::TestWithParam<FirstWindowCase> {};

TEST_P(FirstWindowTest, OpensTheRightWindow) {
  const auto& c = GetParam();
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto shell = std::make_shared<FakeShell>();
  bool asked = false;
  app::SetupSteps steps;
  steps.credential_probe = [&] { return c.credentials; };
  steps.profile_exists = [&] {
    asked = true;
    return c.profile;
  };
  ASSERT_TRUE(app::setup_application(shell, c.demo, steps));
  EXPECT_EQ(shell->ops, c.ops);
  EXPECT_EQ(shell->events, c.events);
  EXPECT_EQ(asked, c.profile_asked);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".zorvik-studio" / "workspace"));
}

const Ops kOverlayFirst = {"wizard.close", "overlay.show", "overlay.set_focus"};
const Ops kWizardFirst = {"wizard.show", "wizard.set_focus", "overlay.hide"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWindowTest,
    ::testing::Values(
        FirstWindowCase{"DemoWithoutCredentials", true, false, false, kOverlayFirst, {}, false},
        FirstWindowCase{"CredentialsAndProfile", false, true, true, kOverlayFirst, {}, true},
        FirstWindowCase{"CredentialsWithoutName",
                        false,
                        true,
                        false,
                        kWizardFirst,
                        {{"zorvik:wizard-route", R"({"route":"personalize"})"}},
                        true},
        FirstWindowCase{
            "NoCredentials", false, false, true, kWizardFirst, {{"zorvik:wizard-route", R"({"route":""})"}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Setup, UndecodableTrayImageStopsBeforeAnyWindow) {
  auto shell = std::make_shared<FakeShell>();
  bool shortcuts = false;
  app::SetupSteps steps;
  steps.tray = [] { return app::TrayOutcome::image_invalid; };
  steps.global_shortcuts = [&] { shortcuts = true; };
  EXPECT_FALSE(app::setup_application(shell, true, steps));
  EXPECT_FALSE(shortcuts);
  EXPECT_TRUE(shell->ops.empty());
}

TEST(Setup, TrayBuildFailureGoesOnAndListenersRoute) {
  auto shell = std::make_shared<FakeShell>();
  std::vector<std::string> order;
  app::SetupSteps steps;
  steps.tray = [&] {
    order.push_back("tray");
    return app::TrayOutcome::failed_to_build;
  };
  steps.global_shortcuts = [&] { order.push_back("shortcuts"); };
  steps.credential_probe = [&] {
    order.push_back("credentials");
    return false;
  };
  steps.loopback_endpoint = [&] { order.push_back("endpoint"); };
  ASSERT_TRUE(app::setup_application(shell, true, steps));
  EXPECT_EQ(order, (std::vector<std::string>{"tray", "shortcuts", "credentials", "endpoint"}));
  shell->ops.clear();
  (void)shell->emit("zorvik:reopen-wizard", R"({"route":"perms"})");
  (void)shell->emit("deep-link://new-url", R"(["zorvik-studio://hide"])");
  EXPECT_EQ(shell->ops, (Ops{"overlay.hide"}));  // the wizard was closed by the demo start
}

TEST(Profile, UserNameDecides) {
  struct Case {
    const char* text;
    bool names_user;
  };
  for (const auto& c : {
           Case{R"({"user":{"name":"Ada","pronouns":""},"agent":{"name":"Q","style":""},"version":1})", true},
           Case{R"({"user":{"name":"  "},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"agent":{"name":"Q"}})", false},
           Case{R"({"user":{"pronouns":"she"},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"user":{"name":"B"},"agent":{"name":"Q"},"version":1})", false},
           Case{"not json", false},
       }) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    std::filesystem::create_directories(home.path() / ".zorvik-studio");
    write_private_file(home.path() / ".zorvik-studio" / "profile.json", c.text);
    EXPECT_EQ(app::profile_names_user(), c.names_user) << c.text;
  }
  TempDir empty_home;
  ScopedEnv env("HOME", empty_home.path().string());
  EXPECT_FALSE(app::profile_names_user());
}

// What processes killed midway left: their temporary files go, and so does the pending sibling
// that still shared an evidence file, which then reads again; the file of a running process, a
// file newer than this process, other names, a link and the workspace are kept. The turns left
// with an accepted record and no terminal record are named.
TEST(CrashLeftovers, TemporariesOfEndedProcessesGoAndUnfinishedTurnsAreNamed) {
  namespace fs = std::filesystem;
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv profile_env("USERPROFILE", std::nullopt);
  ScopedEnv xdg_env("XDG_DATA_HOME", (home.path() / "xdg").string());
  const fs::path data = home.path() / ".zorvik-studio";
  const fs::path pins = data / "runtime-backend-pins";
  const fs::path high_water = *authority::grant_high_water_folder();
  for (const fs::path& folder : {pins, data / "state", data / "workspace", high_water}) fs::create_directories(folder);
  const std::string uuid = "0b6e2c1a-5f3d-4c8e-9a7b-1d2e3f4a5b6c";
  const std::string dead = "99999999";  // above the kernel's largest process id
  const auto aged = [](const fs::path& p, std::chrono::hours by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + by);
  };
  const auto plant = [&](const fs::path& p, std::chrono::hours by) {
    std::ofstream(p) << "{}";
    aged(p, by);
    return p;
  };
  const std::chrono::hours before(-1), after(1);

  const std::vector<fs::path> gone = {
      plant(data / (".profile.json." + dead + ".3." + uuid + ".tmp"), before),
      plant(data / "state" / (".standing-grant.json." + dead + ".0." + uuid + ".tmp"), before),
      plant(high_water / (".mark." + dead + ".9." + uuid + ".tmp"), before),
      // An earlier build linked its evidence file from a pending sibling and was killed before
      // it removed the sibling: the file has two links, and the reader refuses it.
      pins / (".turn-a.agent-session-accepted-v1.json." + dead + ".0." + uuid + ".claim.tmp"),
  };
  const fs::path accepted = plant(pins / "turn-a.agent-session-accepted-v1.json", before);
  fs::create_hard_link(accepted, gone.back());
  EXPECT_EQ(engine::read_bounded_evidence_file(accepted, 16384).error().message,
            "bounded evidence file must have exactly one link");

  std::vector<fs::path> kept = {
      plant(data / (".profile.json." + std::to_string(::getppid()) + ".1." + uuid + ".tmp"), before),
      plant(data / (".profile.json." + dead + ".2." + uuid + ".tmp"), after),
      plant(data / ("profile.json." + dead + ".4." + uuid + ".tmp"), before),
      plant(data / (".profile.json." + dead + ".5.0B6E2C1A-5F3D-4C8E-9A7B-1D2E3F4A5B6C.tmp"), before),
      plant(data / (".profile.json." + dead + ".6." + uuid + ".json.tmp"), before),
      plant(data / "workspace" / (".notes.txt." + dead + ".7." + uuid + ".tmp"), before),
      plant(pins / "turn-b.agent-session-accepted-v1.json", before),
      plant(pins / "turn-b.agent-session-terminal-v1.json", before),
      plant(pins / "turn-c.agent-session-accepted-v1.json", after),  // a turn of this process
      data / (".link." + dead + ".8." + uuid + ".tmp"),
  };
  fs::create_symlink(kept[0], kept.back());

  const app::CrashLeftovers found = app::clean_crash_leftovers(std::chrono::system_clock::now());
  EXPECT_EQ(found.temporaries_removed, gone.size());
  EXPECT_EQ(found.unfinished_turns, std::vector<std::string>{"turn-a"});
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  auto settled = engine::read_bounded_evidence_file(accepted, 16384);
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(*settled, "{}");

  EXPECT_EQ(app::crash_leftover_lines(found),
            (std::vector<std::string>{
                "removed 4 temporary files that ended processes left behind",
                "1 turns have an accepted record and no terminal record: their process ended before they did, and "
                "what they did after their last record is unknown, so no outcome is recorded for them: turn-a"}));
  app::CrashLeftovers many;
  for (int i = 0; i < 22; ++i) many.unfinished_turns.push_back("t" + std::to_string(i));
  const auto lines = app::crash_leftover_lines(many);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(": t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, "
                         "t18, t19 and 2 more"))
      << lines[0];
  EXPECT_TRUE(app::crash_leftover_lines(app::CrashLeftovers{}).empty());
}

// The start time the sweep compares with is this process's, never later than now.
TEST(CrashLeftovers, ThisProcessStartedBeforeNow) {
  const auto started = platform::process_started_at();
  EXPECT_LE(started, std::chrono::system_clock::now());
  EXPECT_GT(started, std::chrono::system_clock::now() - std::chrono::hours(6));
}

}  // namespace
}  // namespace zorvik::test
