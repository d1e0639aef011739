// The start-up's automatic update over scripted checks and installs, its waits counted rather than
// slept: the pin read at the start and what it decides, the install course with its pin, and what
// a failed install leaves for the next cycle and the next start.
#include <gtest/gtest.h>

#include <deque>

#include "core/foundation/paths.h"
#include "core/setup/auto_update.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;

// The current version here must match the one in course(), since the log lines and the pin are
// compared against 0.2.76.
UpdateCheckResult offered(const std::string& version) {
  UpdateCheckResult r;
  r.updateAvailable = true;
  r.currentVersion = "0.2.76";
  r.availableVersion = version;
  return r;
}

class AutoUpdate : public ::testing::Test {
 protected:
  test::TempDir home;
  // Declared after home because it takes its path; the pin file then lands in the temporary home
  // and not in the real one.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, Json>> events;
  // A test must queue one answer for each install it expects, because the install callback takes
  // the front without looking whether there is one.
  std::deque<std::optional<UpdateFailure>> installs;  // answered in turn
  std::vector<std::optional<LastUpdateAttempt>> pins_at_install;
  std::optional<std::string> offer = "0.2.77";
  bool disabled = false;
  // The number of checks a run makes before wait() ends it. A run uses it up, so a test that
  // starts the course again sets it again.
  int cycles_left = 1;

  // Builds the course from callbacks that read the fixture when they are called, so a test can
  // change offer, disabled or installs after this returns.
  AutoUpdateCourse course() {
    AutoUpdateCourse c;
    c.current_version = "0.2.76";
    c.check = [this]() -> std::expected<UpdateCheckResult, UpdateFailure> {
      if (!offer) {
        UpdateCheckResult none;
        none.currentVersion = "0.2.76";
        return none;
      }
      return offered(*offer);
    };
    c.install = [this]() -> std::optional<UpdateFailure> {
      // Read from disk at the moment the install begins, which proves that the pin is written
      // before the install and not after it.
      pins_at_install.push_back(read_update_pin());
      auto next = installs.front();
      installs.pop_front();
      return next;
    };
    c.emit = [this](std::string_view event, const Json& payload) { events.emplace_back(std::string(event), payload); };
    c.log = [this](const std::string& line) { lines.push_back(line); };
    // Only the hour-long pause between cycles is counted; shorter pauses continue at once. With
    // cycles_left at 2, the first hour leaves 1 and goes on, the second leaves 0 and stops the
    // course. The value must stay equal to c.cycle below, or the loop would not end.
    c.wait = [this](std::chrono::milliseconds pause) { return pause != std::chrono::hours(1) || --cycles_left > 0; };
    c.cycle = std::chrono::hours(1);
    c.now_epoch_secs = [] { return std::uint64_t{1700000000}; };
    c.auto_install_disabled = [this] { return disabled; };
    return c;
  }
  fs::path pin_file() const { return update_pin_path().value(); }
  void store_pin(const LastUpdateAttempt& pin) {
    // The pin's folder may not exist yet in a fresh home, so it is made before the write.
    fs::create_directories(pin_file().parent_path());
    test::write_file(pin_file(), update_pin_text(pin));
  }
  std::size_t count(const std::string& prefix) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

TEST_F(AutoUpdate, NoPinChecksAndInstallsWithAFreshPin) {
  installs.push_back(UpdateFailure{"install_failed", "install returned Err"});
  run_startup_auto_update(course());
  ASSERT_EQ(pins_at_install.size(), 1u);
  EXPECT_EQ(pins_at_install[0], (LastUpdateAttempt{"0.2.76", "0.2.77", 1700000000, 1}));
  EXPECT_EQ(test::read_text_file(pin_file()),
            "{\n  \"from_version\": \"0.2.76\",\n  \"to_version\": \"0.2.77\",\n  \"attempted_at_epoch_secs\": "
            "1700000000,\n  \"attempt_count\": 1\n}");
  // Only the owner may read or write the pin.
  EXPECT_EQ(test::mode_of(pin_file()) & 0777, 0600u);
  EXPECT_EQ(lines.front(), "update available: 0.2.76 -> 0.2.77");
  EXPECT_EQ(lines.back(), "auto-install failed (kind=install_failed, started=true): install returned Err");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zorvik:update.auto_install_failed");
  EXPECT_EQ(
      events[0].second.dump(),
      R"({"actuallyStarted":true,"kind":"install_failed","message":"install returned Err","targetVersion":"0.2.77"})");
}

// The decision compares the pin's from_version with the running version. 0.2.70 differs from
// 0.2.76, so the install counts as a success even though 0.2.99 is not what runs; an equal
// from_version means the binary was not replaced.
TEST_F(AutoUpdate, ThePinAtTheStartTellsWhetherTheLastInstallTookEffect) {
  // Another version ran the install: it took effect, whatever runs now.
  store_pin({"0.2.70", "0.2.99", 5, 2});
  offer.reset();
  run_startup_auto_update(course());
  EXPECT_EQ(lines.front(), "previous auto-install v0.2.70 \u2192 v0.2.99 succeeded (now on v0.2.76); clearing pin");
  EXPECT_FALSE(fs::exists(pin_file()));
  EXPECT_TRUE(events.empty());

  // This version ran it: the swap failed; the same target is then skipped once, another installed.
  lines.clear();
  store_pin({"0.2.76", "0.2.77", 5, 3});
  cycles_left = 2;
  offer = "0.2.77";
  run_startup_auto_update(course());
  EXPECT_EQ(lines[0],
            "previous auto-install v0.2.76 \u2192 v0.2.77 did NOT advance the binary (still v0.2.76); skipping "
            "auto-install for that target this session (attempt_count was 3)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(),
            R"({"attemptCount":3,"attemptedAtEpochSecs":5,"attemptedToVersion":"0.2.77","currentVersion":"0.2.76"})");
  // Two cycles both find the update, yet the skip is logged once, and neither installs. The pin
  // stays on disk.
  EXPECT_EQ(count("skipping auto-install of v0.2.77 \u2014 same target failed"), 1u);
  EXPECT_EQ(count("update available"), 2u);
  EXPECT_TRUE(pins_at_install.empty());
  EXPECT_TRUE(fs::exists(pin_file()));

  // The old pin for 0.2.77 is still there, but the skip applies to that target alone. The new pair
  // of versions starts its count at 1 instead of going on from 3.
  offer = "0.2.78";
  cycles_left = 1;
  installs.push_back(UpdateFailure{"install_failed", "install returned Err"});
  run_startup_auto_update(course());
  ASSERT_EQ(pins_at_install.size(), 1u);
  EXPECT_EQ(pins_at_install[0]->to_version, "0.2.78");
  EXPECT_EQ(pins_at_install[0]->attempt_count, 1u);
}

// The count goes up when both versions match the stored pin, so 4 becomes 5, and restarts at 1
// when either differs. At 4294967295, the largest 32-bit value, it stays put instead of wrapping
// to 0.
TEST_F(AutoUpdate, TheAttemptCountGrowsForTheSamePairAndStopsAtItsLimit) {
  const std::pair<LastUpdateAttempt, std::uint32_t> cases[] = {
      {{"0.2.76", "0.2.77", 1, 4}, 5},
      {{"0.2.76", "0.2.77", 1, 4294967294u}, 4294967295u},
      {{"0.2.76", "0.2.77", 1, 4294967295u}, 4294967295u},
      {{"0.2.76", "0.2.78", 1, 4}, 1},  // another target
      {{"0.2.75", "0.2.77", 1, 4}, 1},  // another running version
  };
  for (const auto& [stored, expected] : cases) {
    // The previous round leaves a pin for 0.2.76 to 0.2.77. If the next start found it, that
    // target would be skipped and no install would happen.
    fs::remove(pin_file());
    pins_at_install.clear();
    cycles_left = 1;
    installs.push_back(UpdateFailure{"install_failed", "install returned Err"});
    // Stored after the start read the pin, as another run's would be.
    AutoUpdateCourse c = course();
    // The original check is copied out first and captured by value, because c.check is about to be
    // replaced by the function that calls it.
    const auto check = c.check;
    c.check = [&, check] {
      store_pin(stored);
      return check();
    };
    run_startup_auto_update(c);
    ASSERT_EQ(pins_at_install.size(), 1u);
    EXPECT_EQ(pins_at_install[0]->attempt_count, expected) << stored.attempt_count;
  }
}

// The message decides, not the kind: these failures share install_failed with one that counts as
// started elsewhere. A failure that never started drops its pin and does not block the target, so
// the second cycle installs again with a count of 1 instead of 2.
TEST_F(AutoUpdate, FailuresBeforeAnyDownloadCountAsNotStartedAndTryAgain) {
  const char* not_started[] = {
      "re-check: update feed answered HTTP 500", "plugin init: no release signing key is built into this program",
      "no update available; maybe the check raced a new release?", "an update is already being installed"};
  for (const char* message : not_started) {
    lines.clear();
    events.clear();
    pins_at_install.clear();
    cycles_left = 2;
    installs.push_back(UpdateFailure{"install_failed", message});
    installs.push_back(UpdateFailure{"signature_verification_failed", "downloaded zorvik-studio failed to verify"});
    run_startup_auto_update(course());
    ASSERT_EQ(pins_at_install.size(), 2u) << message << ": the next cycle installs again";
    EXPECT_EQ(pins_at_install[1]->attempt_count, 1u) << message << ": a new pin";
    EXPECT_EQ(events[0].second["actuallyStarted"], false) << message;
    EXPECT_EQ(events[1].second["actuallyStarted"], true) << message;
    EXPECT_TRUE(fs::exists(pin_file())) << "a started install keeps its pin";
    // Cleared so that the next message's start does not find a failed install of the same target
    // and skip it.
    fs::remove(pin_file());
  }
}

// The switch stops the install but not the check: three cycles report the update three times,
// while the notice about skipping appears once.
TEST_F(AutoUpdate, TheOwnersSwitchIsExactlyOneAndIsLoggedOnce) {
  disabled = true;
  cycles_left = 3;
  run_startup_auto_update(course());
  EXPECT_EQ(count("QUILLMERE_DISABLE_AUTO_INSTALL=1 \u2014 skipping auto-install of v0.2.77"), 1u);
  EXPECT_EQ(count("update available"), 3u);
  EXPECT_TRUE(pins_at_install.empty());

  struct Case {
    std::optional<std::string> value;
    bool off;
  };
  // Anything other than the bare "1" leaves automatic installs on, including "true", a leading
  // space, an empty value and an unset variable.
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"0", false}, Case{"", false},
                        Case{std::nullopt, false}}) {
    test::ScopedEnv env("QUILLMERE_DISABLE_AUTO_INSTALL", c.value);
    EXPECT_EQ(program_auto_update_course([](std::string_view, const Json&) {}).auto_install_disabled(), c.off)
        << c.value.value_or("unset");
  }
}

TEST(UpdatePin, ReadsTheRecordStrictly) {
  // An unknown key is ignored and the four values may also come as an array in field order. A
  // missing or repeated key, trailing text, a wrong type, a negative time or a count of
  // 4294967296, one past the 32-bit range, makes the whole pin unreadable.
  const std::pair<const char*, bool> cases[] = {
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":2})", true},
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":2,"extra":true})", true},
      {R"(["a","b",1,2])", true},
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1})", false},
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":2} x)", false},
      {R"({"from_version":"a","from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":2})",
       false},
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":-1,"attempt_count":2})", false},
      {R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":4294967296})", false},
      {R"({"from_version":1,"to_version":"b","attempted_at_epoch_secs":1,"attempt_count":2})", false},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(parse_update_pin(text).has_value(), readable) << text;
}

TEST(UpdatePin, NoHomeFolderMeansNoPin) {
  // Both variables are unset, because either one could supply a home folder.
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_FALSE(update_pin_path());
  EXPECT_FALSE(read_update_pin());
  // Has no result to check; it only has to return quietly when there is no path to clear.
  clear_update_pin();
}

}  // namespace
}  // namespace zorvik::setup
