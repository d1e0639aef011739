// The setup wizard's desktop commands: what the assistant may use on this desktop, the
// desktop's settings pages for it, the microphone request. Used by the setup area's rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::setup {

// {"accessibility", "screen_recording", "microphone"}: synthetic input and screen capture
// need an X server that answers outside a Wayland session; the microphone is "granted" when a
// sound server answers (a plain Linux desktop has no per-application grant), else "unknown".
OrderedJson wizard_check_permissions();

// The settings panel of a pane ("microphone", "automation", "screen_recording",
// "input_monitoring", "accessibility"); none for any other name (compared exactly).
std::optional<std::string_view> settings_panel_for(std::string_view pane);

// Opens the pane's panel in the desktop's settings program (`gnome-control-center PANEL`,
// started without a shell and left running). Errors: "unknown_pane", "open_failed" (no
// settings program installed, or it ended at once with a failure), "spawn_failed".
Result<void> wizard_open_system_settings(std::string_view pane);

// Always {"platform_unsupported", "wizard_request_microphone is unsupported on this platform"}:
// there is no grant to ask for.
Error wizard_request_microphone();

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: the program started in place of /usr/bin/gnome-control-center (none: that one).
void set_settings_program(std::optional<std::string> path);
}  // namespace test_seams
#endif

}  // namespace zorvik::setup
