/*
 * Checks that input is still going to the application it was meant for. capture_preflight_surface
 * probes, cleans and classifies the window in front and stores its identity in a process-wide
 * slot; preflight_desktop_input takes that record, probes afresh and refuses if the identity
 * differs.
 */
#include "core/desktop_control/input_preflight.h"

#include "core/desktop_control/surface_policy.h"
#include "core/foundation/input_halt.h"

namespace zorvik::desktop_control {

PreflightSurface preflight_surface_of(const ActiveSurface& validated) {
  const auto file_name = path_file_name_text(validated.executable_path);
  return {strip_executable_suffix(validated.process_name), file_name ? strip_executable_suffix(*file_name) : "",
          validated.process_id};
}

Slot<PreflightSurface>& preflight_surface_slot() {
  // Created on first use and never deleted, so it stays usable during program exit.
  static auto* slot = new Slot<PreflightSurface>;
  return *slot;
}

Result<void> capture_preflight_surface() {
  auto probed = ZORVIK_TRY(probe_active_surface());
  auto validated = ZORVIK_TRY(check_active_process_identity(std::move(probed)));
  ZORVIK_TRY(classify_protected_surface(validated));
  // Reached only when every check passed, so a failed capture stores nothing.
  preflight_surface_slot().put(preflight_surface_of(validated));
  return {};
}

Result<void> preflight_desktop_input() {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  // Taken before the probe, so a later failure does not put the record back.
  const std::optional<PreflightSurface> recorded = preflight_surface_slot().take();
  auto probed = ZORVIK_TRY(probe_active_surface());
  auto validated = ZORVIK_TRY(check_active_process_identity(std::move(probed)));
  const PreflightSurface current = preflight_surface_of(validated);
  // A protected window is refused as such, even when it is also another application.
  ZORVIK_TRY(classify_protected_surface(validated));
  if (!recorded) return {};
  // Titles and window ids are not compared: another window of the same process passes.
  if (current.process_id != recorded->process_id || current.process_name != recorded->process_name ||
      current.executable_name != recorded->executable_name) {
    return fail(tool_error_with_message(kSurfaceStale, "the active application changed from " + recorded->process_name +
                                                           " to " + current.process_name +
                                                           " between preflight and input; the effect was not posted"));
  }
  return {};
}

}  // namespace zorvik::desktop_control
