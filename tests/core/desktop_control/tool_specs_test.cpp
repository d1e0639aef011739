// The pointer, keyboard and screen tool specs: the readers' records (coordinates as floating
// values, scroll amounts held to 32 bits, modifiers present or none, the capture's empty path)
// and their defects, and the input gate set exactly on the tools the catalogue marks as reaching
// the window in front.
#include <gtest/gtest.h>

#include "core/broker/catalog.h"
#include "core/desktop_control/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"

namespace zorvik::desktop_control {
namespace {

using test::read_as;

// Reads JSON arguments through the tools' own specs and compares the typed records, or the
// defects, that come back. The reader tests name a tool in the shared spec table and the record
// type expected from it. The last test joins that table to the broker's catalogue, so the two have
// to be changed together.
TEST(DesktopToolSpecs, ReadersTakeTheirArguments) {
  auto move = read_as<CursorPointArgs>(tool_specs(), "cursor.move", {{"x", 4}, {"y", -2.5}});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->x, 4.0);
  EXPECT_EQ(move->y, -2.5);
  // Relative moves share the record of absolute ones: dx and dy arrive as x and y.
  EXPECT_EQ(read_as<CursorPointArgs>(tool_specs(), "cursor.moveRelative", {{"dx", 1}, {"dy", 2}})->y, 2.0);
  auto drag = read_as<CursorDragArgs>(tool_specs(), "cursor.drag", {{"toX", 1}, {"toY", 2}, {"button", "left"}});
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->to_x, 1.0);
  EXPECT_EQ(drag->button, "left");
  EXPECT_EQ(read_as<KeyboardTypeArgs>(tool_specs(), "keyboard.type", {{"text", "hi"}})->text, "hi");
  EXPECT_EQ(read_as<ScreenCaptureArgs>(tool_specs(), "screen.capture", Json::object())->path, "");
  EXPECT_EQ(read_as<ScreenCaptureArgs>(tool_specs(), "screen.capture", {{"path", "/tmp/s.png"}})->path, "/tmp/s.png");
}

TEST(DesktopToolSpecs, ScrollAmountsAreHeldToThirtyTwoBits) {
  // Integers outside the range are clamped, so 3000000000 becomes 2147483647. What is not a signed
  // 64-bit integer reads as 0 instead: the floating 3.0, the string, and 9223372036854775808,
  // which is one above the signed maximum and is not clamped.
  const std::vector<std::tuple<Json, std::int32_t, std::int32_t>> cases = {
      {Json::object(), 0, 0},
      {{{"horizontal", 3}, {"vertical", -4}}, 3, -4},
      {{{"horizontal", 3000000000LL}, {"vertical", -3000000000LL}}, 2147483647, -2147483647 - 1},
      {{{"horizontal", 3.0}}, 0, 0},
      {{{"horizontal", 9223372036854775808ULL}}, 0, 0},
      {{{"vertical", "5"}}, 0, 0},
  };
  for (const auto& [args, horizontal, vertical] : cases) {
    auto read = read_as<CursorScrollArgs>(tool_specs(), "cursor.scroll", args);
    ASSERT_TRUE(read) << args.dump();
    EXPECT_EQ(read->horizontal, horizontal) << args.dump();
    EXPECT_EQ(read->vertical, vertical) << args.dump();
  }
}

TEST(DesktopToolSpecs, ModifiersArePresentOrNone) {
  // Only a JSON true sets a modifier. The number 1 leaves control off, which the comparison of the
  // whole record shows.
  auto shift = read_as<KeyboardPressArgs>(tool_specs(), "keyboard.press",
                                          {{"key", "a"}, {"modifiers", {{"shift", true}, {"control", 1}}}});
  ASSERT_TRUE(shift);
  EXPECT_EQ(shift->key, "a");
  EXPECT_EQ(shift->modifiers, (KeyModifiers{.shift = true}));
  EXPECT_EQ(read_as<KeyboardPressArgs>(tool_specs(), "keyboard.press", {{"key", "a"}})->modifiers, std::nullopt);
  // A value that is not an object counts as no modifiers at all, the same as a missing one.
  EXPECT_EQ(read_as<KeyboardPressArgs>(tool_specs(), "keyboard.press", {{"key", "a"}, {"modifiers", true}})->modifiers,
            std::nullopt);
}

TEST(DesktopToolSpecs, MissingRequiredArgumentsAreDefects) {
  // A value of the wrong type is reported like a missing one, as with the string "1" for x. When
  // several are missing one name is given: the drag without coordinates reports toX, not toY.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"cursor.move", {{"y", 1}}, "x"},
      {"cursor.move", {{"x", "1"}, {"y", 1}}, "x"},
      {"cursor.moveRelative", {{"dx", 1}}, "dy"},
      {"cursor.click", Json::object(), "button"},
      {"cursor.drag", {{"toX", 1}, {"toY", 2}}, "button"},
      {"cursor.drag", {{"button", "left"}}, "toX"},
      {"keyboard.type", Json::object(), "text"},
      {"keyboard.press", {{"modifiers", {{"shift", true}}}}, "key"},
  };
  for (const auto& [tool, args, name] : cases) {
    // One record type serves all the tools here because only the error is looked at.
    EXPECT_EQ(read_as<KeyboardTypeArgs>(tool_specs(), tool, args).error(), toolkit::reader_defect(name))
        << tool << " " << args.dump();
  }
}

TEST(DesktopToolSpecs, InputGateGuardsExactlyTheToolsThatReachTheWindowInFront) {
  // A new tool fails here first, so the count is a prompt to decide whether it needs the gate.
  ASSERT_EQ(tool_specs().size(), 9u);
  for (const auto& spec : tool_specs()) {
    const auto* entry = broker::find_local_tool(spec.name);
    ASSERT_NE(entry, nullptr) << spec.name;
    // Equality checks both directions: a marked tool without the gate fails, and so does a gate on
    // an unmarked tool.
    EXPECT_EQ(spec.before_effect != nullptr, entry->traits.foreground_surface) << spec.name;
  }
}

}  // namespace
}  // namespace zorvik::desktop_control
