/*
 * Reads and places the pointer, with each function that talks to the X server opening a connection
 * of its own. A relative move is a read, an addition and a clamp followed by the same placing as
 * an absolute move, so both go through the preflight in set_cursor_position. The executors of the
 * two moves check their numbers before handing work to run_tool_operation, and all three executors
 * answer with a point as JSON.
 */
#include "core/desktop_control/cursor_tools.h"

#include <algorithm>
#include <cmath>

#include "core/desktop_control/input_preflight.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {

namespace {

Json point_json(const CursorPoint& point) { return Json{{"x", point.x}, {"y", point.y}}; }

}  // namespace

Error windows_api_failed_error(std::string message) {
  return tool_error_with_message(kWindowsApiFailed, std::move(message));
}

std::int32_t to_screen_coordinate(double value) {
  // Handled first because not a number fails both range comparisons below and would reach the
  // cast.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // Converting a double outside the integer's range is undefined, so both ends are held before the
  // cast: 1e12 gives 2147483647, while -2.5 simply rounds to -3.
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

VirtualScreenBounds virtual_screen_bounds() {
  auto x11 = platform::X11Connection::open();
  // The default bounds are infinite, so without a connection clamp_to_screen leaves a finite
  // target as it is.
  if (!x11) return {};
  const auto size = x11->screen_size();
  if (!size || size->width < 2 || size->height < 2) return {};
  return {0, 0, static_cast<double>(size->width) - 1, static_cast<double>(size->height) - 1};
}

CursorPoint clamp_to_screen(CursorPoint target, const VirtualScreenBounds& bounds) {
  // On a screen 1920 wide, 2500 becomes 1919 and -5 becomes 0.
  const auto hold = [](double value, double low, double high) {
    if (std::isnan(value)) return low;
    return std::min(high, std::max(low, value));
  };
  return {hold(target.x, bounds.min_x, bounds.max_x), hold(target.y, bounds.min_y, bounds.max_y)};
}

Result<CursorPoint> read_cursor_position() {
  auto x11 = platform::X11Connection::open();
  if (!x11) return fail(windows_api_failed_error("GetCursorPos: " + x11.error().text));
  const auto position = x11->pointer_position();
  if (!position) return fail(windows_api_failed_error("GetCursorPos: " + position.error().text));
  return CursorPoint{static_cast<double>(position->x), static_cast<double>(position->y)};
}

Result<CursorPoint> set_cursor_position(double x, double y) {
  ZORVIK_TRY(preflight_desktop_input());
  auto x11 = platform::X11Connection::open();
  if (!x11) return fail(windows_api_failed_error("SetCursorPos: " + x11.error().text));
  if (auto moved = x11->move_pointer({to_screen_coordinate(x), to_screen_coordinate(y)}); !moved)
    return fail(windows_api_failed_error("SetCursorPos: " + moved.error().text));
  // A request for x = 10.6 places the pointer at 11 and still answers 10.6.
  return CursorPoint{x, y};
}

Result<CursorPoint> validate_relative_movement(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy))
    return fail(tool_error_invalid_args("relative movement must be finite"));
  // Each axis is checked by itself and exactly 20000 passes, so a diagonal offset may be longer
  // than 20000 overall.
  if (std::abs(dx) > kMaxRelativeMovement || std::abs(dy) > kMaxRelativeMovement)
    return fail(tool_error_invalid_args("relative movement exceeds 20000 points"));
  return CursorPoint{dx, dy};
}

Result<CursorPoint> move_cursor_relative(double dx, double dy) {
  ZORVIK_TRY(validate_relative_movement(dx, dy));
  auto position = ZORVIK_TRY(read_cursor_position());
  // With the pointer at x = 1900 on a screen 1920 wide, an offset of 50 is held at 1919, and that
  // is the value answered.
  const CursorPoint target = clamp_to_screen({position.x + dx, position.y + dy}, virtual_screen_bounds());
  return set_cursor_position(target.x, target.y);
}

Result<Json> execute_cursor_position() {
  auto position = ZORVIK_TRY(
      foundation::run_tool_operation<CursorPoint>(kCursorPositionThread, [] { return read_cursor_position(); }));
  return point_json(position);
}

Result<Json> execute_cursor_move(double x, double y) {
  // set_cursor_position makes no such check: there, not a number would be converted to 0 and an
  // infinity to the end of the 32-bit range.
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(tool_error_invalid_args("cursor coordinates must be finite"));
  auto placed = ZORVIK_TRY(
      foundation::run_tool_operation<CursorPoint>(kCursorMoveThread, [x, y] { return set_cursor_position(x, y); }));
  return point_json(placed);
}

Result<Json> execute_cursor_move_relative(double dx, double dy) {
  // move_cursor_relative repeats this check; making it here refuses a bad offset before an
  // operation is started.
  ZORVIK_TRY(validate_relative_movement(dx, dy));
  auto moved = ZORVIK_TRY(foundation::run_tool_operation<CursorPoint>(
      kCursorMoveRelativeThread, [dx, dy] { return move_cursor_relative(dx, dy); }));
  return point_json(moved);
}

}  // namespace zorvik::desktop_control
