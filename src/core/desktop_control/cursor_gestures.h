// The button, wheel and drag tools' bodies, through XTEST at the pointer's position: a click
// presses and releases a button; a scroll turns the wheel by whole notches (buttons 4 and 5
// vertically, 6 and 7 horizontally); a drag presses, moves the pointer to the target in 24 steps
// 8 ms apart and releases. The emergency stop is read again between drag points: a drag ends
// with its button released.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/json.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::desktop_control {

inline constexpr foundation::ToolThreadFamily kCursorClickThread{
    .thread_name = "cursor-cursor.click",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.click: ",
    .died = "join temporary runtime for cursor.click: ",
};
inline constexpr foundation::ToolThreadFamily kCursorScrollThread{
    .thread_name = "cursor-cursor.scroll",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.scroll: ",
    .died = "join temporary runtime for cursor.scroll: ",
};
inline constexpr foundation::ToolThreadFamily kCursorDragThread{
    .thread_name = "cursor-cursor.drag",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for cursor.drag: ",
    .died = "join temporary runtime for cursor.drag: ",
};

// The X button numbers of the three buttons.
enum class MouseButton : std::uint8_t { left = 1, middle = 2, right = 3 };

inline constexpr std::int64_t kMaxScrollAmount = 10000;
// The wheel units of one notch.
inline constexpr std::int64_t kWheelDelta = 120;
inline constexpr int kDragSteps = 24;

// White space trimmed and ASCII folded: "left", "right" or "middle"; "invalid_args" otherwise.
Result<MouseButton> parse_mouse_button(std::string_view text);
// The notches an amount of wheel units turns: |amount| / 120 rounded half away from zero, at
// least one.
std::int64_t wheel_notches(std::int32_t amount);

Result<void> send_mouse_click(MouseButton button);
// "invalid_args" for two zero amounts, or an amount beyond ±10000 (the horizontal one first).
Result<void> validate_scroll_amounts(std::int32_t horizontal, std::int32_t vertical);
Result<void> send_scroll_events(std::int32_t horizontal, std::int32_t vertical);
// The clamped target.
Result<CursorPoint> drag_cursor(double to_x, double to_y, MouseButton button);

// {"clicked": true}
Result<Json> execute_cursor_click(std::string_view button);
// {"scrolled": true, "horizontal", "vertical"}: the amounts as given.
Result<Json> execute_cursor_scroll(std::int32_t horizontal, std::int32_t vertical);
// {"dragged": true, "x", "y"}: the clamped target.
Result<Json> execute_cursor_drag(double to_x, double to_y, std::string_view button);

}  // namespace zorvik::desktop_control
