// The pin refuses an executable above its size bound, and a sanitizer build's test program can
// pass that bound; tests that pin the running program skip there instead of failing.
#pragma once

#include <filesystem>
#include <system_error>

#include "core/toolkit/host_pin.h"

namespace zorvik::test {

inline bool this_program_exceeds_the_pin_bound() {
  std::error_code ec;
  const auto size = std::filesystem::file_size("/proc/self/exe", ec);
  return !ec && size > toolkit::kMaxExecutableBytes;
}

}  // namespace zorvik::test
