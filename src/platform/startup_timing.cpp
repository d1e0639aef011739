#include "platform/startup_timing.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/diagnostic.h"

namespace zorvik::platform {

namespace {
std::atomic<bool> enabled{false};
}  // namespace

void set_startup_timing(bool on) { enabled.store(on, std::memory_order_relaxed); }

bool startup_timing_enabled() { return enabled.load(std::memory_order_relaxed); }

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
