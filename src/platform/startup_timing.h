// Marks along the desktop start for the start-up bench: with ZORVIK_STARTUP_TIMING=1 in the
// environment each mark writes one line "[startup-timing] <ms> <step>" on standard error, where
// <ms> is the monotonic clock in milliseconds (the clock a parent process reads as well, across
// the exec into the desktop executable). Without it a mark tests one flag.
#pragma once

#include <string_view>

namespace zorvik::platform {

// The environment variable that turns the marks on, and the event a page sends at its first paint.
inline constexpr const char* kStartupTimingVariable = "ZORVIK_STARTUP_TIMING";
inline constexpr const char* kStartupFirstPaintEvent = "zorvik:startup-first-paint";

bool startup_timing_enabled();
void startup_mark(std::string_view step);

}  // namespace zorvik::platform
