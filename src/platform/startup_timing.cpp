#include "platform/startup_timing.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/diagnostic.h"

namespace zorvik::platform {

bool startup_timing_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv(kStartupTimingVariable);
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

void startup_mark(std::string_view step) {
  if (!startup_timing_enabled()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char millis[32];
  std::snprintf(millis, sizeof millis, "%.3f",
                static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
  diagnostic_line("startup-timing", std::string(millis) + " " + std::string(step));
}

}  // namespace zorvik::platform
