/*
 * Turns click, scroll and drag requests into X button and motion events. The execute functions
 * check the arguments, hand the gesture to run_tool_operation and shape the JSON answer. The
 * gesture functions run the preflight before they open an InputSession, then queue events and
 * sync, because the sync report is what tells whether the events were taken. A click or scroll
 * queues everything and syncs once, while a drag syncs after every event so that it can stop part
 * way.
 */
#include "core/desktop_control/cursor_gestures.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/unicode.h"
#include "core/desktop_control/input_preflight.h"
#include "core/desktop_control/internal/input_session.h"
#include "core/foundation/input_halt.h"
#include "platform/runtime.h"

namespace zorvik::desktop_control {

namespace {

using internal::InputSession;
using platform::X11InputEvent;

constexpr auto kDragPause = std::chrono::milliseconds(8);

X11InputEvent button_event(unsigned button, bool press) {
  return {.kind = X11InputEvent::Kind::button, .code = button, .press = press, .to = {}};
}

std::string scroll_limit_message(std::string_view axis, std::int32_t amount) {
  return std::string(axis) + " scroll of " + std::to_string(amount) + " exceeds the 10000 limit";
}

}  // namespace

Result<MouseButton> parse_mouse_button(std::string_view text) {
  // The folded name is also what the error message quotes, so "  Foo " is reported as "foo".
  const std::string name = unicode::ascii_lower(unicode::trim_white_space(text));
  if (name == "left") return MouseButton::left;
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::middle;
  return fail(
      tool_error_invalid_args("unknown mouse button " + unicode::debug_quoted(name) + "; use left|right|middle"));
}

std::int64_t wheel_notches(std::int32_t amount) {
  // Widened to 64 bits first, because the absolute value of the lowest 32-bit integer does not fit
  // in 32 bits.
  const std::int64_t size = std::abs(static_cast<std::int64_t>(amount));
  // Adding half a notch before the integer division does the rounding: 179 gives 239 / 120 = 1,
  // 180 gives 240 / 120 = 2, and 30 gives 0, which the minimum raises to 1.
  return std::max<std::int64_t>(1, (size + kWheelDelta / 2) / kWheelDelta);
}

Result<void> send_mouse_click(MouseButton button) {
  ZORVIK_TRY(preflight_desktop_input());
  auto session = ZORVIK_TRY(InputSession::open("SendInput"));
  const auto code = static_cast<unsigned>(button);
  const X11InputEvent events[] = {button_event(code, true), button_event(code, false)};
  session.queue(events);
  const auto report = session.sync();
  // The press and the release count as separate events, hence the 2 in the message.
  if (report.failure)
    return fail(windows_api_failed_error("SendInput sent " + std::to_string(report.accepted) + " of 2 events"));
  return {};
}

Result<void> validate_scroll_amounts(std::int32_t horizontal, std::int32_t vertical) {
  if (horizontal == 0 && vertical == 0)
    return fail(tool_error_invalid_args("scroll needs a non-zero horizontal or vertical amount"));
  // An amount of exactly 10000 passes. The widening keeps the absolute value defined for the
  // lowest 32-bit integer.
  if (std::abs(static_cast<std::int64_t>(horizontal)) > kMaxScrollAmount)
    return fail(tool_error_invalid_args(scroll_limit_message("horizontal", horizontal)));
  if (std::abs(static_cast<std::int64_t>(vertical)) > kMaxScrollAmount)
    return fail(tool_error_invalid_args(scroll_limit_message("vertical", vertical)));
  return {};
}

Result<void> send_scroll_events(std::int32_t horizontal, std::int32_t vertical) {
  // Checked ahead of the preflight, so a bad amount is refused before the recorded surface is
  // taken. It also bounds the event list: 10000 units make 83 notches, or 166 events for one axis.
  ZORVIK_TRY(validate_scroll_amounts(horizontal, vertical));
  ZORVIK_TRY(preflight_desktop_input());
  auto session = ZORVIK_TRY(InputSession::open("SendInput"));
  std::vector<X11InputEvent> events;
  // Away from the user (positive vertical) is button 4, to the right (positive horizontal) 7.
  const auto turn = [&events](std::int32_t amount, unsigned positive, unsigned negative) {
    // Without this return an idle axis would still turn, since wheel_notches answers at least one
    // even for zero.
    if (amount == 0) return;
    const unsigned button = amount > 0 ? positive : negative;
    for (std::int64_t notch = 0; notch < wheel_notches(amount); ++notch) {
      events.push_back(button_event(button, true));
      events.push_back(button_event(button, false));
    }
  };
  // The vertical notches are queued ahead of the horizontal ones, so a scroll on both axes moves
  // vertically first.
  turn(vertical, 4, 5);
  turn(horizontal, 7, 6);
  session.queue(events);
  const auto report = session.sync();
  if (report.failure) {
    return fail(windows_api_failed_error("SendInput sent " + std::to_string(report.accepted) + " of " +
                                         std::to_string(events.size()) + " scroll events"));
  }
  return {};
}

Result<CursorPoint> drag_cursor(double to_x, double to_y, MouseButton button) {
  // Clamping would hide such a target: not a number would become the lower bound and an infinity
  // would become a screen edge.
  if (!std::isfinite(to_x) || !std::isfinite(to_y)) return fail(tool_error_invalid_args("drag target must be finite"));
  ZORVIK_TRY(preflight_desktop_input());
  // Read before the button goes down; the points of the drag are interpolated from this position.
  auto start = ZORVIK_TRY(read_cursor_position());
  const CursorPoint target = clamp_to_screen({to_x, to_y}, virtual_screen_bounds());
  auto session = ZORVIK_TRY(InputSession::open("SendInput"));
  const auto code = static_cast<unsigned>(button);
  // The press is synced by itself, so no motion is queued until it is known to have been taken.
  const X11InputEvent press[] = {button_event(code, true)};
  session.queue(press);
  if (session.sync().failure) return fail(windows_api_failed_error("SendInput dropped a drag event"));
  for (int step = 1; step <= kDragSteps; ++step) {
    // The stop, or an approval prompt that opened, ends the drag between two points; the
    // session's end releases the button.
    if (auto permitted = foundation::ensure_input_permitted(); !permitted) {
      session.release_held();
      return fail(permitted.error());
    }
    // The share runs from 1/24 to 1. From x = 100 to x = 148, step 6 has share 0.25 and gives 112;
    // the last step uses the target itself, so floating-point error cannot shift the end point.
    const double share = static_cast<double>(step) / kDragSteps;
    const CursorPoint point = step == kDragSteps ? target
                                                 : CursorPoint{start.x + share * (target.x - start.x),
                                                               start.y + share * (target.y - start.y)};
    const X11InputEvent move[] = {{.kind = X11InputEvent::Kind::motion,
                                   .code = 0,
                                   .press = false,
                                   .to = {to_screen_coordinate(point.x), to_screen_coordinate(point.y)}}};
    session.queue(move);
    if (const auto report = session.sync(); report.failure) {
      // The button is still down here, so it is released before the error is returned.
      session.release_held();
      return fail(windows_api_failed_error("SetCursorPos: " + report.failure->text));
    }
    // The pause also follows the last move, so the release comes after the pointer has rested on
    // the target; the 24 pauses add up to at least 192 ms if none is cut short.
    platform::sleep_for(kDragPause, {});
  }
  const X11InputEvent release[] = {button_event(code, false)};
  session.queue(release);
  if (session.sync().failure) return fail(windows_api_failed_error("SendInput dropped a drag event"));
  return target;
}

Result<Json> execute_cursor_click(std::string_view button) {
  auto parsed = ZORVIK_TRY(parse_mouse_button(button));
  // The bool carries nothing but success; a failure arrives as the error of the result.
  auto clicked = foundation::run_tool_operation<bool>(kCursorClickThread, [button = parsed]() -> Result<bool> {
    ZORVIK_TRY(send_mouse_click(button));
    return true;
  });
  if (!clicked) return fail(clicked.error());
  return Json{{"clicked", true}};
}

Result<Json> execute_cursor_scroll(std::int32_t horizontal, std::int32_t vertical) {
  // Checked here as well as in send_scroll_events, so bad amounts are refused before an operation
  // is started.
  ZORVIK_TRY(validate_scroll_amounts(horizontal, vertical));
  auto scrolled = foundation::run_tool_operation<bool>(kCursorScrollThread, [horizontal, vertical]() -> Result<bool> {
    ZORVIK_TRY(send_scroll_events(horizontal, vertical));
    return true;
  });
  if (!scrolled) return fail(scrolled.error());
  return Json{{"scrolled", true}, {"horizontal", horizontal}, {"vertical", vertical}};
}

Result<Json> execute_cursor_drag(double to_x, double to_y, std::string_view button) {
  if (!std::isfinite(to_x) || !std::isfinite(to_y)) return fail(tool_error_invalid_args("drag target must be finite"));
  auto parsed = ZORVIK_TRY(parse_mouse_button(button));
  auto dragged = ZORVIK_TRY(foundation::run_tool_operation<CursorPoint>(
      kCursorDragThread, [to_x, to_y, button = parsed] { return drag_cursor(to_x, to_y, button); }));
  // These are the coordinates drag_cursor clamped, so they can differ from the ones requested.
  return Json{{"dragged", true}, {"x", dragged.x}, {"y", dragged.y}};
}

}  // namespace zorvik::desktop_control
