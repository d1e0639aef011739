// The setup step's order of effects and the first-window decision, through a recording shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/fake_shell.h"
#include "app/setup.h"
#include "core/authority/grant_high_water.h"
#include "core/engine/evidence_files.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "platform/running_process.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using Ops = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

// Runs the setup step with a fake shell that records window calls and emitted events, and with
// step callbacks that steer or observe it. The parameterised cases fix which window opens first;
// the tests after them check how tray outcomes affect the start, then run setup on a prepared home
// and compare the files, modes, standard error and halt state it leaves. The last tests call the
// profile check and the crash clean-up directly. Tests that touch files point HOME at a temporary
// folder before the call, because the data folder is looked up through it.
struct FirstWindowCase {
  const char* name;
  bool demo;
  bool credentials;
  bool profile;
  Ops ops;
  Events events;
  bool profile_asked;
  std::vector<std::string> snapshots;  // the configuration snapshots' triggers
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; failures then show the case name instead of raw bytes.
void PrintTo(const FirstWindowCase& c, std::ostream* out) { *out << c.name; }

class FirstWindowTest : public ::testing::TestWithParam<FirstWindowCase> {};

TEST_P(FirstWindowTest, OpensTheRightWindow) {
  const auto& c = GetParam();
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  auto shell = std::make_shared<FakeShell>();
  // Records whether setup looked at the profile at all, which the returned value alone cannot
  // show: the NoCredentials row offers a profile and still expects no look.
  bool asked = false;
  app::SetupSteps steps;
  steps.credential_probe = [&] { return c.credentials; };
  steps.profile_exists = [&] {
    asked = true;
    return c.profile;
  };
  std::vector<std::string> snapshots;
  // The trigger arrives as a view, so it is copied into a string that outlives the call.
  steps.config_snapshot = [&](std::string_view trigger) { snapshots.emplace_back(trigger); };
  ASSERT_TRUE(app::setup_application(shell, c.demo, steps));
  EXPECT_EQ(snapshots, c.snapshots);
  EXPECT_EQ(shell->ops, c.ops);
  EXPECT_EQ(shell->events, c.events);
  EXPECT_EQ(asked, c.profile_asked);
  // Holds for every row: the workspace folder is made whichever window opens.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".zorvik-studio" / "workspace"));
}

// Compared whole and in order. Opening the overlay closes the wizard for good, while opening the
// wizard merely hides the overlay.
const Ops kOverlayFirst = {"wizard.close", "overlay.show", "overlay.set_focus"};
const Ops kWizardFirst = {"wizard.show", "wizard.set_focus", "overlay.hide"};

// Demo wins over missing credentials and takes no snapshot. Credentials without a profile lead to
// the wizard at "personalize"; without credentials the wizard gets an empty route, even though
// that row has a profile. The last argument turns each row's name into the test name, so names
// must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstWindowTest,
    ::testing::Values(FirstWindowCase{"DemoWithoutCredentials", true, false, false, kOverlayFirst, {}, false, {}},
                      FirstWindowCase{"CredentialsAndProfile", false, true, true, kOverlayFirst, {}, true, {"boot"}},
                      FirstWindowCase{"CredentialsWithoutName",
                                      false,
                                      true,
                                      false,
                                      kWizardFirst,
                                      {{"zorvik:wizard-route", R"({"route":"personalize"})"}},
                                      true,
                                      {"wizard_reentry"}},
                      FirstWindowCase{"NoCredentials",
                                      false,
                                      false,
                                      true,
                                      kWizardFirst,
                                      {{"zorvik:wizard-route", R"({"route":""})"}},
                                      false,
                                      {"wizard_reentry"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Demo mode would otherwise open the overlay, so the empty operation list together with the unset
// flag shows that setup returned at the tray step.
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
    // Unlike an undecodable image, this outcome lets setup continue and return true.
    return app::TrayOutcome::failed_to_build;
  };
  steps.global_shortcuts = [&] { order.push_back("shortcuts"); };
  steps.credential_probe = [&] {
    order.push_back("credentials");
    return false;
  };
  steps.loopback_endpoint = [&] { order.push_back("endpoint"); };
  ASSERT_TRUE(app::setup_application(shell, true, steps));
  // The credential probe runs even in demo mode, where its answer does not change the window; the
  // loopback endpoint comes after it.
  EXPECT_EQ(order, (std::vector<std::string>{"tray", "shortcuts", "credentials", "endpoint"}));
  // Drops the calls made by the start itself, so the comparison below sees what the two emitted
  // events cause and nothing else.
  shell->ops.clear();
  (void)shell->emit("zorvik:reopen-wizard", R"({"route":"perms"})");
  (void)shell->emit("deep-link://new-url", R"(["zorvik-studio://hide"])");
  // The wizard was closed by the demo start: asking for it makes it again.
  EXPECT_EQ(shell->ops, (Ops{"wizard.made", "wizard.show", "wizard.set_focus", "overlay.hide"}));
}

// Every entry under a folder: its path, kind, mode and (for files) bytes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Sorted by path, so two snapshots compare equal whatever order the directory is read in.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    // The mode is written in decimal: an owner-only file (0600) holding "x" becomes "384:x", and
    // an owner-only folder (0700) becomes "448".
    std::string facts = std::to_string(mode_of(entry.path()));
    if (entry.is_regular_file()) facts += ":" + read_text_file(entry.path());
    tree[rel] = facts;
  }
  return tree;
}

// Starts twice on one home. The first start must move the old runtime folder to its new name,
// approve the pending request in it and install the skills and seeds; the second must find all of
// that done.
TEST(Setup, AFreshHomeGetsSkillsAndSeedsOwnerOnlyAndASecondStartChangesNothing) {
  namespace fs = std::filesystem;
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv no_profile_home("USERPROFILE", std::nullopt);
  const fs::path data = home.path() / ".zorvik-studio";
  // An older version's runtime folder, with a link to a file outside the home.
  TempDir outside;
  write_private_file(outside.path() / "elsewhere.txt", "outside");
  fs::create_directories(data / "openclaw-state" / "devices");
  // Folder creation leaves modes to the umask, so the planted folders are set to 0700 explicitly.
  for (const fs::path& made : {data, data / "openclaw-state", data / "openclaw-state" / "devices"})
    fs::permissions(made, fs::perms::owner_all);
  // The move has to carry the link itself: the checks below want it still pointing outside, with
  // the file there unchanged.
  fs::create_symlink(outside.path() / "elsewhere.txt", data / "openclaw-state" / "link");
  // Device d1 is paired with "read" only, and request r1 asks "write" for it. Setup should log one
  // approval, and "write" should then appear in paired.json under the new folder name.
  write_private_file(data / "openclaw-state" / "devices" / "paired.json", R"({"d1":{"approvedScopes":["read"]}})");
  write_private_file(data / "openclaw-state" / "devices" / "pending.json",
                     R"({"r1":{"deviceId":"d1","scopes":["write"]}})");

  auto shell = std::make_shared<FakeShell>();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app::setup_application(shell, true, app::SetupSteps{}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[skills] bundled-skill install: 40 written, 0 recovered (was empty), 0 preserved (user has a "
                     "copy)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[gateway] auto-approved 1 pending scope upgrade(s)\n"), std::string::npos) << err;
  // Every start-up task is built: none is skipped.
  EXPECT_EQ(err.find("[startup] not in this build"), std::string::npos) << err;
  EXPECT_NE(err.find("[runtime-config] seeded openclaw.json + sidecar\n"), std::string::npos) << err;

  const fs::path runtime = data / "agent-runtime";
  EXPECT_FALSE(fs::exists(data / "openclaw-state"));
  // Reading the link, not the file behind it, fails if the move replaced the link with a copy.
  EXPECT_EQ(fs::read_symlink(runtime / "link"), outside.path() / "elsewhere.txt");
  EXPECT_EQ(read_text_file(outside.path() / "elsewhere.txt"), "outside");
  EXPECT_NE(read_text_file(runtime / "devices" / "paired.json").find("\"write\""), std::string::npos);
  // The empty entry stands for the data folder itself.
  for (const char* folder : {"", "agent-runtime/workspace", "agent-runtime/workspace/skills",
                             "agent-runtime/workspace/skills/ship-it", "memory"})
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  for (const char* file : {"memory/user-profile.md", "memory/preferences.md", "memory/long-term.md",
                           "agent-runtime/workspace/skills/ship-it/SKILL.md",
                           "agent-runtime/workspace/skills/ship-it/.quillmere-base.json"})
    EXPECT_EQ(mode_of(data / file), 0600u) << file;
  EXPECT_EQ(tree_of(runtime / "workspace" / "skills").size(), 40u * 3);  // a folder, SKILL.md and a marker each

  // Taken after the first start, so the second is measured against a finished home and not the
  // planted one.
  const auto runtime_before = tree_of(runtime);
  const auto memory_before = tree_of(data / "memory");
  ::testing::internal::CaptureStderr();
  // Same home with a new shell: the 40 skills written before must now all count as preserved.
  ASSERT_TRUE(app::setup_application(std::make_shared<FakeShell>(), true, app::SetupSteps{}));
  const std::string again = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find("0 written, 0 recovered (was empty), 40 preserved"), std::string::npos) << again;
  // The seed is owned and already complete: the fill neither writes nor speaks.
  EXPECT_EQ(again.find("[runtime-config]"), std::string::npos) << again;
  // Whole trees are compared, so an added or missing entry, a changed mode or changed bytes in the
  // runtime folder fails here.
  EXPECT_EQ(tree_of(runtime), runtime_before);
  EXPECT_EQ(tree_of(data / "memory"), memory_before);
}

TEST(Setup, ALeftoverRotationJournalHaltsAutonomyAndTheStartGoesOn) {
  namespace fs = std::filesystem;
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv no_profile_home("USERPROFILE", std::nullopt);
  ScopedEnv no_audit_post("ZORVIK_AUDIT_ENDPOINT", std::nullopt);
  const fs::path data = home.path() / ".zorvik-studio";
  fs::create_directories(data / "security-rotation");
  write_private_file(data / "security-rotation" / "device-rotation-journal-v1.json", "{\"phase\":\"tampered\"}");

  auto shell = std::make_shared<FakeShell>();
  ::testing::internal::CaptureStderr();
  // Setup returns true although the rotation gate failed: the failure halts autonomy, not the
  // start.
  ASSERT_TRUE(app::setup_application(shell, true, app::SetupSteps{}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[security-rotation] "), std::string::npos) << err;
  // Must stop the test when it fails, since the next lines index the first two events.
  ASSERT_GE(shell->events.size(), 2u);
  EXPECT_EQ(shell->events[0].first, "zorvik:startup-recovery-diagnostic");
  EXPECT_NE(shell->events[0].second.find("\"kind\":\"security_rotation_required\""), std::string::npos);
  EXPECT_EQ(shell->events[1], (std::pair<std::string, std::string>{"zorvik:input-halted", "true"}));
  const auto halt = foundation::input_halt_status();
  EXPECT_TRUE(halt.halted);
  EXPECT_TRUE(halt.releaseBlocked);
  // Every tool call is refused while the journal stays unreadable, and the start still came up.
  EXPECT_TRUE(foundation::rotation_pending());
  // Skills are installed although the gate halted, so the later start-up tasks still ran.
  EXPECT_TRUE(fs::exists(data / "agent-runtime" / "workspace" / "skills" / "ship-it" / "SKILL.md"));
  // The first three calls come from the gate summoning the overlay; the last three are the usual
  // demo opening, so the overlay is shown twice.
  EXPECT_EQ(shell->ops, (Ops{"overlay.unminimize", "overlay.show", "overlay.set_focus", "wizard.close", "overlay.show",
                             "overlay.set_focus"}));
  // The halt flags are shared by the whole process, and this test has no fixture to clear them for
  // the tests that follow.
  foundation::input_halt_state().halted.store(false);
  foundation::input_halt_state().release_blocked.store(false);
}

TEST(Profile, UserNameDecides) {
  struct Case {
    const char* text;
    bool names_user;
  };
  // One good profile, then five refusals: a name of spaces only, no version, no name, the "user"
  // key given twice (though both copies hold a name), and text that is not JSON.
  for (const auto& c : {
           Case{R"({"user":{"name":"Ada","pronouns":""},"agent":{"name":"Q","style":""},"version":1})", true},
           Case{R"({"user":{"name":"  "},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"agent":{"name":"Q"}})", false},
           Case{R"({"user":{"pronouns":"she"},"agent":{"name":"Q"},"version":1})", false},
           Case{R"({"user":{"name":"Ada"},"user":{"name":"B"},"agent":{"name":"Q"},"version":1})", false},
           Case{"not json", false},
       }) {
    // A new home for each case, so no profile carries over to the next.
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    std::filesystem::create_directories(home.path() / ".zorvik-studio");
    write_private_file(home.path() / ".zorvik-studio" / "profile.json", c.text);
    EXPECT_EQ(app::profile_names_user(), c.names_user) << c.text;
  }
  // With no profile file at all the answer is false, not an error.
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
  // The names to be removed read: a dot, the file's own name, a process id, a number, this
  // lower-case uuid, then an ending in .tmp.
  const std::string uuid = "0b6e2c1a-5f3d-4c8e-9a7b-1d2e3f4a5b6c";
  const std::string dead = "99999999";  // above the kernel's largest process id
  const auto aged = [](const fs::path& p, std::chrono::hours by) {
    // Shifts the file's time from now by the given hours; a negative value puts it in the past.
    fs::last_write_time(p, fs::file_time_type::clock::now() + by);
  };
  const auto plant = [&](const fs::path& p, std::chrono::hours by) {
    std::ofstream(p) << "{}";
    aged(p, by);
    return p;
  };
  // The sweep below is given the current time as this process's start, so an hour back counts as
  // left by an earlier process and an hour ahead as made by this one.
  const std::chrono::hours before(-1), after(1);

  // The first three are created here. The fourth is just a path until the hard link below makes
  // it, which brings the total to the four removals expected.
  const std::vector<fs::path> gone = {
      plant(data / (".profile.json." + dead + ".3." + uuid + ".tmp"), before),
      plant(data / "state" / (".standing-grant.json." + dead + ".0." + uuid + ".tmp"), before),
      plant(high_water / (".mark." + dead + ".9." + uuid + ".tmp"), before),
      // An earlier build linked its evidence file from a pending sibling and was killed before
      // it removed the sibling: the file has two links, and the reader refuses it.
      pins / (".turn-a.agent-session-accepted-v1.json." + dead + ".0." + uuid + ".claim.tmp"),
  };
  const fs::path accepted = plant(pins / "turn-a.agent-session-accepted-v1.json", before);
  // A hard link shares the file's data and times, so the sibling is an hour old as well, and the
  // link count of two is what makes the reader refuse the evidence.
  fs::create_hard_link(accepted, gone.back());
  EXPECT_EQ(engine::read_bounded_evidence_file(accepted, 16384).error().message,
            "bounded evidence file must have exactly one link");

  // Most rows miss removal by one detail: the parent's process id, which is still running; a later
  // time; no leading dot; an upper-case uuid; an extra .json; the workspace folder. Turn-b has
  // both records, so it is finished, and turn-c has no terminal record but is too new to be
  // reported.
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
  // Made last because it points at the first kept file; its own name fits the pattern, so being a
  // link is what must save it.
  fs::create_symlink(kept[0], kept.back());

  const app::CrashLeftovers found = app::clean_crash_leftovers(std::chrono::system_clock::now());
  EXPECT_EQ(found.temporaries_removed, gone.size());
  EXPECT_EQ(found.unfinished_turns, std::vector<std::string>{"turn-a"});
  // Asks about the entry itself without following links, so the planted link is judged by its own
  // presence.
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  // With the sibling gone the link count is back to one, and the same read that was refused above
  // succeeds.
  auto settled = engine::read_bounded_evidence_file(accepted, 16384);
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(*settled, "{}");

  EXPECT_EQ(app::crash_leftover_lines(found),
            (std::vector<std::string>{
                "removed 4 temporary files that ended processes left behind",
                "1 turns have an accepted record and no terminal record: their process ended before they did, and "
                "what they did after their last record is unknown, so no outcome is recorded for them: turn-a"}));
  // Leaves the count of removed files at its default, so one line is expected instead of two. Of
  // the 22 turns the first 20 are named, t0 to t19, and the other 2 are just counted.
  app::CrashLeftovers many;
  for (int i = 0; i < 22; ++i) many.unfinished_turns.push_back("t" + std::to_string(i));
  const auto lines = app::crash_leftover_lines(many);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(": t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, "
                         "t18, t19 and 2 more"))
      << lines[0];
  // Nothing removed and nothing unfinished gives no lines at all, not a line with zeros.
  EXPECT_TRUE(app::crash_leftover_lines(app::CrashLeftovers{}).empty());
}

// The start time the sweep compares with is this process's, never later than now.
TEST(CrashLeftovers, ThisProcessStartedBeforeNow) {
  const auto started = platform::process_started_at();
  EXPECT_LE(started, std::chrono::system_clock::now());
  // The upper bound alone would accept a start time of zero, the epoch; this lower bound rules it
  // out. With a start that early, the sweep would take leftovers for newer files and keep them.
  EXPECT_GT(started, std::chrono::system_clock::now() - std::chrono::hours(6));
}

}  // namespace
}  // namespace zorvik::test
