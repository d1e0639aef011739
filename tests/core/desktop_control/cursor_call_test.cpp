// The pointer tools whole, through the broker's typed entry, on a private X server whose test
// client records what reaches its window: where the pointer lands and what each tool answers,
// the bounds of a relative move, the refusals before any event (arguments, the stop, a
// protected window in front, no X11 session), and the position read while the stop is engaged.
#include <gtest/gtest.h>

#include <limits>

#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/desktop_control/desktop_fixture.h"
#include "core/desktop_control/input_preflight.h"
#include "core/foundation/input_halt.h"

namespace zorvik::broker {
namespace {

using Point = std::pair<int, int>;

class CursorCall : public ToolCallHome, protected desktop_control::DesktopWindows {
 protected:
  std::uint32_t app = start_sleeper();

  void SetUp() override {
    ToolCallHome::SetUp();
    show(app, "Holiday plans.txt");
    client.take_events();
  }
  void TearDown() override {
    if (foundation::is_input_halted()) foundation::input_halt_release(nullptr);
    desktop_control::preflight_surface_slot().clear();
    ToolCallHome::TearDown();
  }
  // The typed entry names a refusal's code with its "local_tool_" prefix.
  std::string error_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    return "completed";
  }
  // Where the motion events the window saw went, in order.
  std::vector<Point> motions() {
    std::vector<Point> seen;
    for (const auto& event : client.take_events())
      if (event.kind == test::XInputEvent::Kind::motion) seen.emplace_back(event.x, event.y);
    return seen;
  }
};

TEST_F(CursorCall, MovePlacesThePointerAndAnswersTheRequest) {
  Json answer = completed("cursor.move", Json{{"x", 100.5}, {"y", -100.5}});
  EXPECT_EQ(answer.dump(), R"({"x":100.5,"y":-100.5})");
  // Halves round away from zero; the server keeps the pointer on the screen.
  EXPECT_EQ(client.pointer(), Point(101, 0));
  EXPECT_EQ(motions(), std::vector<Point>{Point(101, 0)});

  answer = completed("cursor.move", Json{{"x", 10000000000.0}, {"y", 399.4}});
  EXPECT_EQ(answer, (Json{{"x", 10000000000.0}, {"y", 399.4}}));
  EXPECT_EQ(client.pointer(), Point(1279, 399));

  EXPECT_EQ(completed("cursor.position", Json::object()).dump(), R"({"x":1279.0,"y":399.0})");
}

TEST_F(CursorCall, RelativeMovesStopAtTheScreensEdges) {
  completed("cursor.move", Json{{"x", 1270}, {"y", 790}});
  EXPECT_EQ(completed("cursor.moveRelative", Json{{"dx", 20000}, {"dy", 5.5}}), (Json{{"x", 1279.0}, {"y", 795.5}}));
  EXPECT_EQ(client.pointer(), Point(1279, 796));
  EXPECT_EQ(completed("cursor.moveRelative", Json{{"dx", -20000}, {"dy", -20000}}), (Json{{"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(client.pointer(), Point(0, 0));
  EXPECT_EQ(completed("cursor.moveRelative", Json{{"dx", 7}, {"dy", 3}}), (Json{{"x", 7.0}, {"y", 3.0}}));
  client.take_events();

  // Too far: refused before any event, by the broker and by the executor alike.
  EXPECT_EQ(error_of("cursor.moveRelative", Json{{"dx", 20000.5}, {"dy", 0}}).substr(0, 24),
            "local_tool_invalid_args:");
  EXPECT_EQ(error_of("cursor.moveRelative", Json{{"dx", 0}, {"dy", -20001}}).substr(0, 24), "local_tool_invalid_args:");
  for (const auto& [dx, dy] : {std::pair{20000.5, 0.0}, std::pair{0.0, -20001.0}}) {
    auto refused = desktop_control::execute_cursor_move_relative(dx, dy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error("invalid_args", "relative movement exceeds 20000 points"));
  }
  auto infinite = desktop_control::execute_cursor_move_relative(std::numeric_limits<double>::infinity(), 1e9);
  EXPECT_EQ(infinite.error(), Error("invalid_args", "relative movement must be finite"));
  auto nan = desktop_control::execute_cursor_move(std::numeric_limits<double>::quiet_NaN(), 0);
  EXPECT_EQ(nan.error(), Error("invalid_args", "cursor coordinates must be finite"));
  EXPECT_TRUE(motions().empty());
  EXPECT_EQ(client.pointer(), Point(7, 3));
}

TEST_F(CursorCall, TheStopHaltsMovesButNotTheReading) {
  completed("cursor.move", Json{{"x", 640}, {"y", 400}});
  client.take_events();
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(error_of("cursor.move", Json{{"x", 10}, {"y", 10}}).substr(0, 24), "local_tool_input_halted:");
  // The executors' own gate, where the broker's does not answer first.
  auto moved = desktop_control::execute_cursor_move(10, 10);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "input_halted");
  EXPECT_EQ(desktop_control::execute_cursor_move_relative(5, 5).error().code, "input_halted");
  EXPECT_TRUE(motions().empty());
  EXPECT_EQ(client.pointer(), Point(640, 400));

  auto position = desktop_control::execute_cursor_position();
  ASSERT_TRUE(position) << position.error().message;
  EXPECT_EQ(position->dump(), R"({"x":640.0,"y":400.0})");
}

TEST_F(CursorCall, AProtectedWindowInFrontIsRefusedWithItsClass) {
  const std::string prefix =
      "local_tool_surface_blocked: real-host desktop control is blocked while the active surface is ";
  show(start_process({"/usr/bin/bash", "-c", "sleep 600 & wait"}), "Notes");
  EXPECT_EQ(error_of("cursor.move", Json{{"x", 30}, {"y", 30}}), prefix + "a terminal, shell, or scripting host");
  show(app, "Invoice 2024.docx");
  EXPECT_EQ(error_of("cursor.moveRelative", Json{{"dx", 30}, {"dy", 30}}),
            prefix + "a financial, payment, or banking window");
  EXPECT_TRUE(motions().empty());
  // Reading the position acts on no window.
  EXPECT_TRUE(call("cursor.position", Json::object()));
}

TEST_F(CursorCall, OutsideAnX11SessionTheToolsSaySo) {
  const test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  const std::string reason = "desktop control needs an X11 session, and this is a Wayland session";
  EXPECT_EQ(error_of("cursor.move", Json{{"x", 1}, {"y", 1}}), "local_tool_surface_probe_unavailable: " + reason);
  EXPECT_EQ(error_of("cursor.moveRelative", Json{{"dx", 1}, {"dy", 1}}),
            "local_tool_surface_probe_unavailable: " + reason);
  EXPECT_EQ(error_of("cursor.position", Json::object()), "local_tool_windows_api_failed: GetCursorPos: " + reason);
  EXPECT_TRUE(motions().empty());
}

// What the X server cannot show (it keeps the pointer on the screen): the conversion itself.
TEST(CursorCoordinates, RoundHalvesAwayFromZeroAndSaturate) {
  using desktop_control::to_screen_coordinate;
  EXPECT_EQ(to_screen_coordinate(100.5), 101);
  EXPECT_EQ(to_screen_coordinate(-100.5), -101);
  EXPECT_EQ(to_screen_coordinate(-0.4), 0);
  EXPECT_EQ(to_screen_coordinate(10000000000.0), 2147483647);
  EXPECT_EQ(to_screen_coordinate(-10000000000.0), -2147483648LL);
  EXPECT_EQ(to_screen_coordinate(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace zorvik::broker
