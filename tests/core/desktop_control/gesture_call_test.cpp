// The button, wheel and drag tools whole on a private X server, seen by a live application in
// front: which buttons a click and a scroll press (whole notches, vertical first), the refusals
// before any event, the drag's path and clamped target, and the emergency stop ending a drag
// with its button released.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "core/desktop_control/cursor_gestures.h"
#include "core/desktop_control/input_fixture.h"
#include "core/foundation/input_halt.h"

namespace zorvik::desktop_control {
namespace {

using Kind = test::XInputEvent::Kind;

class GestureCall : public InputCall {
 protected:
  // The buttons pressed ("+n") and released ("-n"), and motions ("m"), in order.
  std::vector<std::string> buttons() {
    std::vector<std::string> seen;
    for (const auto& event : window->events()) {
      if (event.kind == Kind::button_press) seen.push_back("+" + std::to_string(event.detail));
      if (event.kind == Kind::button_release) seen.push_back("-" + std::to_string(event.detail));
      if (event.kind == Kind::motion) seen.push_back("m");
    }
    return seen;
  }
  // The x of each motion between the first press and the last release.
  static std::vector<int> drag_path(const std::vector<test::RecordedInput>& events) {
    // Motions before the press and after the release are left out, so the size of the result is
    // the number of drag steps seen so far.
    std::vector<int> xs;
    bool pressed = false;
    for (const auto& event : events) {
      if (event.kind == Kind::button_press) pressed = true;
      if (event.kind == Kind::button_release) pressed = false;
      if (event.kind == Kind::motion && pressed) xs.push_back(event.x);
    }
    return xs;
  }
};

TEST_F(GestureCall, ClicksPressAndReleaseTheirButtonWhereThePointerIs) {
  // X numbers the buttons left 1, middle 2 and right 3, so the right button is not the second.
  for (const auto& [name, button] : {std::pair{"left", "1"}, std::pair{"right", "3"}, std::pair{"middle", "2"}}) {
    window->clear();
    EXPECT_EQ(completed("cursor.click", Json{{"button", name}}), (Json{{"clicked", true}}));
    EXPECT_EQ(buttons(), (std::vector<std::string>{std::string("+") + button, std::string("-") + button})) << name;
  }
  window->clear();
  EXPECT_EQ(outcome_of(execute_cursor_click(" Middle\t")), "completed");
  // The name is trimmed and lower-cased before it is looked up, so the refusal quotes "side". It
  // adds no events: the list below holds just the middle click.
  EXPECT_EQ(outcome_of(execute_cursor_click("Side")),
            "invalid_args: unknown mouse button \"side\"; use left|right|middle");
  EXPECT_EQ(buttons(), (std::vector<std::string>{"+2", "-2"}));
}

TEST_F(GestureCall, ScrollsTurnWholeNotchesVerticalFirst) {
  struct Case {
    std::int32_t horizontal;
    std::int32_t vertical;
    std::vector<std::string> seen;
  };
  // X reports wheel turns as buttons: 4 up, 5 down, 6 left, 7 right. The results fit 120 units to
  // a notch, rounded to the nearest with at least one: -3 gives one notch down, 240 gives two up,
  // and -180 is one and a half and gives two left.
  const std::vector<Case> cases = {
      {0, -3, {"+5", "-5"}},
      {5, 240, {"+4", "-4", "+4", "-4", "+7", "-7"}},
      {-180, 0, {"+6", "-6", "+6", "-6"}},
  };
  for (const auto& c : cases) {
    window->clear();
    EXPECT_EQ(completed("cursor.scroll", Json{{"horizontal", c.horizontal}, {"vertical", c.vertical}}),
              (Json{{"scrolled", true}, {"horizontal", c.horizontal}, {"vertical", c.vertical}}));
    EXPECT_EQ(buttons(), c.seen) << c.horizontal << " " << c.vertical;
  }
  // An absent axis is answered as 0; the limits pass.
  EXPECT_EQ(completed("cursor.scroll", Json{{"vertical", 10000}}),
            (Json{{"scrolled", true}, {"horizontal", 0}, {"vertical", 10000}}));
  EXPECT_EQ(outcome_of(execute_cursor_scroll(-10000, 0)), "completed");
  // 10000 / 120 is 83.3, so 83; 179 is just under one and a half notches, so 1. The sign is
  // dropped, since the choice of button carries the direction.
  EXPECT_EQ(wheel_notches(10000), 83);
  EXPECT_EQ(wheel_notches(-60), 1);
  EXPECT_EQ(wheel_notches(179), 1);
}

TEST_F(GestureCall, ScrollAmountsAreCheckedBeforeTheStop) {
  // With the stop engaged first, an argument error coming back shows that arguments are checked
  // before the stop; of these scrolls only the valid -10000 gets as far as the halt.
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(outcome_of(execute_cursor_scroll(0, 0)),
            "invalid_args: scroll needs a non-zero horizontal or vertical amount");
  EXPECT_EQ(outcome_of(execute_cursor_scroll(20000, 20000)),
            "invalid_args: horizontal scroll of 20000 exceeds the 10000 limit");
  EXPECT_EQ(outcome_of(execute_cursor_scroll(0, 10001)),
            "invalid_args: vertical scroll of 10001 exceeds the 10000 limit");
  // The smallest 32-bit value has no positive counterpart in its type, so its magnitude cannot be
  // had by negating it in 32 bits.
  EXPECT_EQ(outcome_of(execute_cursor_scroll(std::numeric_limits<std::int32_t>::min(), 0)),
            "invalid_args: horizontal scroll of -2147483648 exceeds the 10000 limit");
  EXPECT_EQ(outcome_of(execute_cursor_scroll(0, -10000)).substr(0, 14), "input_halted: ");
  // Both the target and the button name are bad here; the target is judged first.
  EXPECT_EQ(outcome_of(execute_cursor_drag(std::numeric_limits<double>::infinity(), 0, "Side")),
            "invalid_args: drag target must be finite");
  EXPECT_TRUE(buttons().empty());
}

TEST_F(GestureCall, DragsPressMoveInTwentyFourStepsAndRelease) {
  completed("cursor.move", Json{{"x", 0}, {"y", 0}});
  window->clear();
  EXPECT_EQ(completed("cursor.drag", Json{{"toX", 240}, {"toY", 0}, {"button", "left"}}),
            (Json{{"dragged", true}, {"x", 240.0}, {"y", 0.0}}));
  std::vector<int> expected;
  // 240 pixels in 24 steps is 10 a step. The starting 0 is absent because the first motion is
  // already one step along.
  for (int at = 10; at <= 240; at += 10) expected.push_back(at);
  const auto events = window->events();
  EXPECT_EQ(drag_path(events), expected);
  EXPECT_EQ(events.front().kind, Kind::button_press);
  EXPECT_EQ(events.back().kind, Kind::button_release);
  EXPECT_EQ(events.back().x, 240);

  // Off the screen: held at its edge and answered so.
  window->clear();
  // x is cut from 5000 to 1279, the last column of a 1280-wide screen, and y from -40.5 to 0; the
  // answer gives the point reached, not the one requested.
  EXPECT_EQ(completed("cursor.drag", Json{{"toX", 5000}, {"toY", -40.5}, {"button", "right"}}),
            (Json{{"dragged", true}, {"x", 1279.0}, {"y", 0.0}}));
  EXPECT_EQ(client.pointer(), (std::pair{1279, 0}));
  EXPECT_EQ(buttons().front(), "+3");
  EXPECT_EQ(buttons().back(), "-3");

  // To where the pointer is: still 24 steps, with their pauses.
  window->clear();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_of(execute_cursor_drag(1279, 0, "middle")), "completed");
  // 24 pauses of 8 ms make at least 192 ms, even with no distance to cover.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(24 * 8));
  std::vector<std::string> still{"+2"};
  still.insert(still.end(), 24, "m");
  still.push_back("-2");
  EXPECT_EQ(buttons(), still);
}

TEST_F(GestureCall, TheStopEndsADragWithItsButtonReleased) {
  completed("cursor.move", Json{{"x", 0}, {"y", 0}});
  window->clear();
  // The drag blocks its caller, so it runs on another thread while this one watches the window and
  // engages the stop.
  auto dragging = std::async(std::launch::async, [] { return execute_cursor_drag(240, 0, "left"); });
  // Two motions prove that the button is down and the drag under way; a stop engaged earlier could
  // refuse the drag before its press, leaving no release to observe.
  ASSERT_TRUE(window->wait_until([](const auto& events) { return drag_path(events).size() >= 2; }));
  foundation::engage_input_halt("test stop", false);
  const auto answer = dragging.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "input_halted");
  const auto events = window->events();
  EXPECT_LT(drag_path(events).size(), 24u);
  EXPECT_EQ(events.back().kind, Kind::button_release);
  EXPECT_TRUE(presses_released(events));
  // 100 ms is longer than twelve of the 8 ms steps, so a drag still running would have added
  // events by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(window->events().size(), events.size());
}

}  // namespace
}  // namespace zorvik::desktop_control
