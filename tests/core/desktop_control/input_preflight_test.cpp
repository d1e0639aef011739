// The gate just before synthetic input, on a private X server: the common guard first (and the
// record left in place when it refuses), a protected window in front, another application come
// to the front since the broker's record (nothing posted), the same application under a new
// title, and no record at all.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/desktop_control/desktop_fixture.h"
#include "core/desktop_control/input_preflight.h"
#include "core/foundation/input_halt.h"

namespace zorvik::desktop_control {
namespace {

std::string outcome(const Result<CursorPoint>& result) {
  return result ? "ok" : result.error().code + ": " + result.error().message;
}

class InputPreflight : public ::testing::Test, protected DesktopWindows {
 protected:
  // The stop's audit line goes to this test's own data folder.
  test::ScopedEnv home{"HOME", scratch().string()};
  std::uint32_t app = start_sleeper();

  void SetUp() override { preflight_surface_slot().clear(); }
  void TearDown() override {
    foundation::test_seams::close_all_approval_prompts();
    if (foundation::is_input_halted()) foundation::input_halt_release(nullptr);
    preflight_surface_slot().clear();
  }
  // The broker's record of the window in front, as its host check makes it.
  void admit() {
    auto captured = capture_preflight_surface();
    ASSERT_TRUE(captured) << captured.error().message;
  }
};

TEST_F(InputPreflight, TheGuardAnswersFirstAndLeavesTheRecord) {
  show(app, "Notes");
  admit();
  const auto recorded = preflight_surface_slot().get();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, (PreflightSurface{"sleep", "sleep", app}));

  foundation::engage_input_halt("test stop", false);
  foundation::begin_approval_prompt("test-prompt", current_time_ms() + 60'000 - foundation::kApprovalPromptWindowMs);
  EXPECT_EQ(outcome(set_cursor_position(5, 5)).substr(0, 17), "approval_pending:");
  foundation::end_approval_prompt("test-prompt");
  EXPECT_EQ(outcome(set_cursor_position(5, 5)).substr(0, 13), "input_halted:");
  EXPECT_EQ(preflight_surface_slot().get(), recorded);
  foundation::input_halt_release(nullptr);

  // A deadline that is now has passed.
  foundation::begin_approval_prompt("test-prompt", current_time_ms() - foundation::kApprovalPromptWindowMs);
  EXPECT_EQ(outcome(set_cursor_position(5, 5)), "ok");
  EXPECT_EQ(client.pointer(), std::make_pair(5, 5));
  EXPECT_FALSE(preflight_surface_slot().get());
}

TEST_F(InputPreflight, AnotherApplicationInFrontPostsNothing) {
  show(app, "Notes");
  admit();
  client.take_events();
  const auto before = client.pointer();
  show(start_process({"/usr/bin/tail", "-f", "/dev/null"}), "Notes");
  EXPECT_EQ(outcome(set_cursor_position(300, 200)),
            "surface_stale: the active application changed from sleep to tail between preflight and input; the effect "
            "was not posted");
  EXPECT_TRUE(client.take_events().empty());
  EXPECT_EQ(client.pointer(), before);
  EXPECT_FALSE(preflight_surface_slot().get());

  // The same program started again is another application too.
  admit();
  show(start_process({"/usr/bin/tail", "-f", "/dev/null"}), "Notes");
  EXPECT_EQ(outcome(set_cursor_position(300, 200)),
            "surface_stale: the active application changed from tail to tail between preflight and input; the effect "
            "was not posted");
  EXPECT_EQ(client.pointer(), before);
}

TEST_F(InputPreflight, TheSameApplicationUnderANewTitlePasses) {
  const unsigned long window = show(app, "Draft 1");
  admit();
  client.set_title(window, "Draft 2");
  EXPECT_EQ(outcome(set_cursor_position(40, 30)), "ok");
  EXPECT_EQ(client.pointer(), std::make_pair(40, 30));
}

TEST_F(InputPreflight, WithoutARecordThePolicyStillApplies) {
  show(app, "Notes");
  EXPECT_EQ(outcome(set_cursor_position(12, 13)), "ok");
  EXPECT_EQ(client.pointer(), std::make_pair(12, 13));

  // A protected window is refused as such, also when it replaced the recorded application.
  admit();
  show(start_process({"/usr/bin/bash", "-c", "sleep 600 & wait"}), "Notes");
  EXPECT_EQ(outcome(set_cursor_position(50, 50)),
            "surface_blocked: real-host desktop control is blocked while the active surface is a terminal, shell, or "
            "scripting host");
  EXPECT_EQ(client.pointer(), std::make_pair(12, 13));
  // The broker's check refuses it too, and records nothing.
  EXPECT_EQ(capture_preflight_surface().error().code, "surface_blocked");
  EXPECT_FALSE(preflight_surface_slot().get());
}

}  // namespace
}  // namespace zorvik::desktop_control
