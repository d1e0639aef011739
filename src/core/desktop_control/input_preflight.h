// The gate immediately before synthetic input on the user's desktop. The broker's host check
// records which application was in front when it admitted an input call; the tool, on the
// thread that posts the input and just before its first event, applies the common input guard
// (approval prompt, emergency stop), probes the window in front afresh, refuses protected
// windows, and refuses when another application came to the front since the broker's check.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/slot.h"
#include "core/desktop_control/active_surface.h"

namespace zorvik::desktop_control {

inline constexpr std::string_view kSurfaceStale = "surface_stale";

// The application the broker admitted an input call for, in the normalised forms the
// comparison uses.
struct PreflightSurface {
  // strip_executable_suffix of the process name.
  std::string process_name;
  // strip_executable_suffix of the executable's file name; empty when the path has none.
  std::string executable_name;
  std::uint32_t process_id = 0;
  bool operator==(const PreflightSurface&) const = default;
};

PreflightSurface preflight_surface_of(const ActiveSurface& validated);

// The one record of the process, behind its own lock, which is held only to store or take the
// record, never while probing.
Slot<PreflightSurface>& preflight_surface_slot();

// The broker's check before an input tool's executor: probe, clean, apply the protected-surface
// policy; any error refuses unchanged and stores nothing. On success the record of the surface
// replaces whatever the slot held.
Result<void> capture_preflight_surface();

// The guard (its refusal unchanged, the slot untouched), then: the record taken out of the slot,
// a fresh probe, cleaned and classified, and, when there was a record, the same process id,
// process and executable as recorded ("surface_stale" otherwise). The title plays no part.
Result<void> preflight_desktop_input();

}  // namespace zorvik::desktop_control
