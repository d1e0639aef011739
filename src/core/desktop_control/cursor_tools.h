// The pointer tools' bodies: reading the pointer's position, placing it, and moving it by an
// offset kept on the screen. Each placing runs the desktop-input preflight just before the
// pointer moves; reading the position posts nothing and keeps answering while the emergency
// stop is engaged. The broker checks its host pin and then calls the executors; each runs its
// operation on a "cursor-<tool>" thread (or in place on a worker of the shared runtime).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kWindowsApiFailed = "windows_api_failed";

// A pointer or input call of the X server failed or took fewer events than given.
Error windows_api_failed_error(std::string message);

inline constexpr foundation::ToolThreadFamily kCursorPositionThread{
    .thread_name = "cursor-cursor.position",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.position: ",
    .died = "join temporary runtime for cursor.position: ",
};
inline constexpr foundation::ToolThreadFamily kCursorMoveThread{
    .thread_name = "cursor-cursor.move",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.move: ",
    .died = "join temporary runtime for cursor.move: ",
};
inline constexpr foundation::ToolThreadFamily kCursorMoveRelativeThread{
    .thread_name = "cursor-cursor.moveRelative",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.moveRelative: ",
    .died = "join temporary runtime for cursor.moveRelative: ",
};

// Screen coordinates, carried as floating-point numbers everywhere but in the X request.
struct CursorPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CursorPoint&) const = default;
};

// The inclusive bounds of the screen (all monitors).
struct VirtualScreenBounds {
  double min_x = -std::numeric_limits<double>::infinity();
  double min_y = -std::numeric_limits<double>::infinity();
  double max_x = std::numeric_limits<double>::infinity();
  double max_y = std::numeric_limits<double>::infinity();
};

inline constexpr double kMaxRelativeMovement = 20000;

// Rounded to the nearest integer, halves away from zero, then held within the 32-bit range;
// not a number gives 0.
std::int32_t to_screen_coordinate(double value);

// The root window's size: 0 to width - 1 and 0 to height - 1; unbounded when either is below 2
// or cannot be read.
VirtualScreenBounds virtual_screen_bounds();
// Each coordinate held within its bounds; not a number gives the lower bound.
CursorPoint clamp_to_screen(CursorPoint target, const VirtualScreenBounds& bounds);

// "windows_api_failed" ("GetCursorPos: ...") when it cannot be read; no preflight.
Result<CursorPoint> read_cursor_position();
// The preflight, then the pointer placed at the converted coordinates; answers the requested
// values unchanged.
Result<CursorPoint> set_cursor_position(double x, double y);
// "invalid_args" for an offset that is not finite or whose size exceeds 20000.
Result<CursorPoint> validate_relative_movement(double dx, double dy);
// The offset checked, the position read, the target held on the screen and placed there;
// answers the held target.
Result<CursorPoint> move_cursor_relative(double dx, double dy);

// {"x", "y"} of each; the broker has checked its host pin before.
Result<Json> execute_cursor_position();
Result<Json> execute_cursor_move(double x, double y);
Result<Json> execute_cursor_move_relative(double dx, double dy);

}  // namespace zorvik::desktop_control
