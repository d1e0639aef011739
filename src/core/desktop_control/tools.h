// The pointer, keyboard and screen tools as specs. The tools that move the pointer or type check
// the window in front just before their effect (the input gate); every run checks the host pin
// first. The program's table joins these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/desktop_control/keyboard_tools.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::desktop_control {

// cursor.move (x, y) and cursor.moveRelative (dx, dy).
struct CursorPointArgs {
  double x = 0;
  double y = 0;
};

struct CursorClickArgs {
  std::string button;
};

// Each amount clamped to the 32-bit signed range; 0 when absent, floating, or an unsigned value
// of 2^63 or more.
struct CursorScrollArgs {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
};

struct CursorDragArgs {
  double to_x = 0;
  double to_y = 0;
  std::string button;
};

struct KeyboardTypeArgs {
  std::string text;
};

// None when "modifiers" is absent or not an object; each flag set only by the boolean true.
struct KeyboardPressArgs {
  std::string key;
  std::optional<KeyModifiers> modifiers;
};

// Empty when no path was given.
struct ScreenCaptureArgs {
  std::string path;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::desktop_control
