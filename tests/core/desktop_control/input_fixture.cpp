/*
 * Puts a recording window in front before each input test and clears the stop, prompts and
 * preflight record after it, since these live outside the fixture and would reach the next test.
 * Two free helpers turn results into comparable text and check recorded presses against releases.
 */
#include "core/desktop_control/input_fixture.h"

#include <map>

#include "core/desktop_control/input_preflight.h"
#include "core/foundation/input_halt.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {

void InputCall::SetUp() {
  ToolCallHome::SetUp();
  window = std::make_unique<test::LiveXRecorder>(
      x.name(), test::XWindowSpec{.title = "Holiday plans.txt", .pid = app, .client_machine = platform::host_name()});
  client.activate(window->window());
  // Drops whatever the activation recorded, so tests see only input from their own calls.
  window->clear();
}

void InputCall::TearDown() {
  if (foundation::is_input_halted()) foundation::input_halt_release(nullptr);
  foundation::test_seams::close_all_approval_prompts();
  preflight_surface_slot().clear();
  window.reset();
  ToolCallHome::TearDown();
}

std::string InputCall::error_of(const std::string& tool, const Json& args) {
  auto outcome = call(tool, args);
  if (!outcome) return outcome.error().code + ": " + outcome.error().message;
  return "completed";
}

std::string outcome_of(const Result<Json>& answer) {
  if (!answer) return answer.error().code + ": " + answer.error().message;
  return "completed";
}

bool presses_released(const std::vector<test::RecordedInput>& events) {
  using Kind = test::XInputEvent::Kind;
  // Keyed by button or key as well as number, because button 8 and keycode 8 are different things.
  std::map<std::pair<bool, unsigned>, int> down;
  for (const auto& event : events) {
    const bool button = event.kind == Kind::button_press || event.kind == Kind::button_release;
    if (event.kind == Kind::key_press || event.kind == Kind::button_press) ++down[{button, event.detail}];
    if (event.kind == Kind::key_release || event.kind == Kind::button_release) {
      // A release before its press takes the count to -1 and fails at once; a later press can't
      // make up for it.
      if (--down[{button, event.detail}] < 0) return false;
    }
  }
  for (const auto& [key, count] : down)
    if (count != 0) return false;
  return true;
}

}  // namespace zorvik::desktop_control
