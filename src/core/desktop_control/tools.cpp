/*
 * Binds each desktop tool name to the functions that serve it. A row's reader turns the JSON
 * arguments into a typed record wrapped in std::any, and its run function checks the host pin,
 * takes that record back and hands its fields to the matching execute function. Rows that send
 * input also set check_input_surface as their before_effect step; cursor.position and
 * screen.capture have none. The type a reader stores must be the type its run function names, and
 * std::any keeps the compiler from checking that.
 */
#include "core/desktop_control/tools.h"

#include <any>
#include <array>
#include <limits>
#include <utility>

#include "core/desktop_control/cursor_gestures.h"
#include "core/desktop_control/cursor_tools.h"
#include "core/desktop_control/input_preflight.h"
#include "core/desktop_control/screen_capture.h"
#include "core/toolkit/arguments.h"

namespace zorvik::desktop_control {

namespace {

using toolkit::ToolCall;

// The pin is dereferenced untested, so a call must carry one.
Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

// A missing value, the number 1 and the text "true" all count as false, so only a real boolean can
// switch a modifier on.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Has no error result: amounts out of range are clamped, so 3000000000 gives 2147483647 and
// -3000000000 gives -2147483648, and a value that is neither kind of integer gives 0.
std::int32_t read_scroll_amount(const Json& args, std::string_view name) {
  const Json* value = toolkit::argument_member(args, name);
  if (!value) return 0;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (auto positive = toolkit::as_non_negative_integer(*value)) {
    // This test comes before the clamp: 2^63 - 1 still gives the 32-bit maximum, while 2^63 gives
    // 0.
    if (*positive >= (std::uint64_t{1} << 63)) return 0;
    return *positive > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(*positive);
  }
  if (auto negative = toolkit::as_negative_integer(*value))
    return *negative < kMin ? kMin : static_cast<std::int32_t>(*negative);
  return 0;
}

// An empty object is not the same as no object: it gives a record with all four flags false, where
// a missing one gives no record.
std::optional<KeyModifiers> read_key_modifiers(const Json& args) {
  const Json* value = toolkit::argument_member(args, "modifiers");
  if (!value || !value->is_object()) return std::nullopt;
  return KeyModifiers{
      .command = is_true(toolkit::argument_member(*value, "command")),
      .shift = is_true(toolkit::argument_member(*value, "shift")),
      .option = is_true(toolkit::argument_member(*value, "option")),
      .control = is_true(toolkit::argument_member(*value, "control")),
  };
}

// Two coordinates, the first missing one reported.
Result<CursorPointArgs> read_point(const Json& args, std::string_view x_name, std::string_view y_name) {
  auto x = ZORVIK_TRY(toolkit::read_number_argument(args, x_name));
  auto y = ZORVIK_TRY(toolkit::read_number_argument(args, y_name));
  return CursorPointArgs{x, y};
}

Result<std::any> read_move(const Json& args) {
  auto point = ZORVIK_TRY(read_point(args, "x", "y"));
  return std::any(point);
}

// Stores the same record type as read_move, with dx in x and dy in y; only the run function tells
// an offset from a position.
Result<std::any> read_move_relative(const Json& args) {
  auto point = ZORVIK_TRY(read_point(args, "dx", "dy"));
  return std::any(point);
}

Result<std::any> read_click(const Json& args) {
  auto button = ZORVIK_TRY(toolkit::read_text_argument(args, "button"));
  return std::any(CursorClickArgs{std::move(button)});
}

// Has no error path, since read_scroll_amount falls back to 0; a call without amounts reaches
// execute_cursor_scroll as 0, 0.
Result<std::any> read_scroll(const Json& args) {
  return std::any(CursorScrollArgs{read_scroll_amount(args, "horizontal"), read_scroll_amount(args, "vertical")});
}

// Bad arguments are reported in reading order: toX, then toY, then button.
Result<std::any> read_drag(const Json& args) {
  auto point = ZORVIK_TRY(read_point(args, "toX", "toY"));
  auto button = ZORVIK_TRY(toolkit::read_text_argument(args, "button"));
  return std::any(CursorDragArgs{point.x, point.y, std::move(button)});
}

Result<std::any> read_type(const Json& args) {
  auto text = ZORVIK_TRY(toolkit::read_text_argument(args, "text"));
  return std::any(KeyboardTypeArgs{std::move(text)});
}

Result<std::any> read_press(const Json& args) {
  auto key = ZORVIK_TRY(toolkit::read_text_argument(args, "key"));
  return std::any(KeyboardPressArgs{std::move(key), read_key_modifiers(args)});
}

// A missing path is stored as empty text, so the run function passes on a plain string in both
// cases.
Result<std::any> read_capture(const Json& args) {
  return std::any(ScreenCaptureArgs{toolkit::read_optional_text_argument(args, "path").value_or(std::string())});
}

// The input gate: the window in front is probed and must be one input may reach.
Result<void> check_input_surface(const toolkit::PreflightCall&) { return capture_preflight_surface(); }

// The host pin, then the tool's record.
template <typename Args>
Result<const Args*> pinned_arguments(const ToolCall& call) {
  // A failed pin returns here, before the record is looked at.
  ZORVIK_TRY(pinned(call.pin));
  return toolkit::arguments_of<Args>(call);
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "cursor.position", .run = [](const ToolCall& call) -> Result<Json> {
       // This row has no reader and so no record, which is why it checks the pin directly instead
       // of through pinned_arguments.
       ZORVIK_TRY(pinned(call.pin));
       return execute_cursor_position();
     }},
    {.name = "cursor.move", .read = read_move, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<CursorPointArgs>(call));
       return execute_cursor_move(args->x, args->y);
     }, .before_effect = check_input_surface},
    {.name = "cursor.moveRelative", .read = read_move_relative, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<CursorPointArgs>(call));
       return execute_cursor_move_relative(args->x, args->y);
     }, .before_effect = check_input_surface},
    {.name = "cursor.click", .read = read_click, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<CursorClickArgs>(call));
       return execute_cursor_click(args->button);
     }, .before_effect = check_input_surface},
    {.name = "cursor.scroll", .read = read_scroll, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<CursorScrollArgs>(call));
       return execute_cursor_scroll(args->horizontal, args->vertical);
     }, .before_effect = check_input_surface},
    {.name = "cursor.drag", .read = read_drag, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<CursorDragArgs>(call));
       return execute_cursor_drag(args->to_x, args->to_y, args->button);
     }, .before_effect = check_input_surface},
    {.name = "keyboard.type", .read = read_type, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<KeyboardTypeArgs>(call));
       return execute_keyboard_type(args->text);
     }, .before_effect = check_input_surface},
    {.name = "keyboard.press", .read = read_press, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<KeyboardPressArgs>(call));
       return execute_keyboard_press(args->key, args->modifiers);
     }, .before_effect = check_input_surface},
    {.name = "screen.capture", .read = read_capture, .run = [](const ToolCall& call) -> Result<Json> {
       auto args = ZORVIK_TRY(pinned_arguments<ScreenCaptureArgs>(call));
       return execute_screen_capture(args->path);
     }},
});
// clang-format on

}  // namespace

// The table is a constant with static storage, so the span stays valid for the whole run.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::desktop_control
