// Marks along the desktop start for the start-up bench: once turned on, each mark writes one
// line "[startup-timing] <ms> <step>" on standard error, where <ms> is the monotonic clock in
// milliseconds (the clock a parent process reads as well, across the exec into the desktop
// executable). Off, a mark tests one flag. Each executable's entry turns them on from the
// configuration (core/foundation/service_config.h) before its first mark.
#pragma once

#include <string_view>

namespace zorvik::platform {

// The event a page sends at its first paint.
inline constexpr const char* kStartupFirstPaintEvent = "zorvik:startup-first-paint";

// Called at start, before the first mark and before other threads run.
void set_startup_timing(bool enabled);
bool startup_timing_enabled();
void startup_mark(std::string_view step);

}  // namespace zorvik::platform
