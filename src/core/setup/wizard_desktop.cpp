/*
 * Reports what a Linux desktop lets the assistant use and opens the settings panel that belongs to
 * a pane. Opening looks the pane up in a fixed table, checks that the settings program exists and
 * starts it with the panel as its one argument. A short wait then tells a launch that failed from
 * a window that stays open, which a background thread goes on waiting for.
 */
#include "core/setup/wizard_desktop.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/child_process.h"
#include "platform/desktop_session.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::setup {

namespace {

constexpr std::string_view kSettingsProgram = "/usr/bin/gnome-control-center";
// The settings program keeps running with its window; one that fails does so at once.
constexpr auto kSettingsHandOver = std::chrono::seconds(2);

// Pane name first, panel argument second; three panes share one panel. The unknown_pane message
// spells the pane names out by hand, so a change here needs the same change there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPanels{{
    {"microphone", "sound"},
    {"automation", "universal-access"},
    {"screen_recording", "sharing"},
    {"input_monitoring", "universal-access"},
    {"accessibility", "universal-access"},
}};

#ifdef ZORVIK_TEST_SEAMS
std::mutex seam_mutex;
std::optional<std::string> seam_program;
std::string settings_program() {
  std::lock_guard lock(seam_mutex);
  return seam_program.value_or(std::string(kSettingsProgram));
}
#else
std::string settings_program() { return std::string(kSettingsProgram); }
#endif

}  // namespace

OrderedJson wizard_check_permissions() {
  const auto facts = platform::desktop_session_facts();
  // A Wayland session often has an X display as well, through XWayland, so a display that answers
  // is not enough: with both facts true the result is still false.
  const bool x11 = facts.x11_display && !facts.wayland_session;
  OrderedJson report = OrderedJson::object();
  report["accessibility"] = x11;
  report["screen_recording"] = x11;
  report["microphone"] = facts.sound_server ? "granted" : "unknown";
  return report;
}

std::optional<std::string_view> settings_panel_for(std::string_view pane) {
  for (const auto& [name, panel] : kPanels)
    if (name == pane) return panel;
  return std::nullopt;
}

Result<void> wizard_open_system_settings(std::string_view pane) {
  const auto panel = settings_panel_for(pane);
  if (!panel)
    return fail(tool_error_with_message(
        "unknown_pane", fmt::format("unknown System Settings pane {}. Supported: accessibility, screen_recording, "
                                    "microphone, automation, input_monitoring",
                                    json_quote(pane))));
  const std::string program = settings_program();
  // Looked for before the start, so that a missing program is reported as open_failed and not as
  // spawn_failed.
  if (!platform::describe_path(program, true))
    return fail(tool_error_with_message("open_failed",
                                        "no desktop settings program is installed (looked for " + program + ")"));
  platform::ChildSpec spec;
  spec.argv = {program, std::string(*panel)};
  auto started = platform::ChildProcess::start(spec);
  if (!started) return fail(tool_error_with_message("spawn_failed", program + ": " + started.error().message()));
  // No exit by the deadline is the usual success. An exit with code 0 inside the two seconds also
  // counts as success, at the end of the function.
  auto exit = started->wait({}, std::chrono::steady_clock::now() + kSettingsHandOver);
  if (!exit) {
    // Its window is open: leave it running and reap it when the user closes it.
    auto child = std::make_shared<platform::ChildProcess>(std::move(*started));
    // The captured pointer keeps the child object alive after this function returns, until its
    // wait ends.
    platform::spawn_blocking("settings-window", [child](std::stop_token) { (void)child->wait(); }).detach();
    return {};
  }
  if (exit->code != 0)
    return fail(tool_error_with_message(
        "open_failed", exit->signal != 0 ? fmt::format("{} ended by signal {}", program, exit->signal)
                                         : fmt::format("{} exited with Some({})", program, exit->code)));
  return {};
}

Error wizard_request_microphone() {
  return tool_error_new("platform_unsupported", "wizard_request_microphone is unsupported on this platform");
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_settings_program(std::optional<std::string> path) {
  std::lock_guard lock(seam_mutex);
  seam_program = std::move(path);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::setup
