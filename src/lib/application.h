// The desktop application's start: builds the shell and runs the window event loop.
// Called by the process entry when no command-line flag applies; it never returns.
#pragma once

#include <string>
#include <vector>

namespace zorvik::app {

// Exit code of a run whose desktop application is not part of the build.
inline constexpr int kExitNoDesktop = 3;

[[noreturn]] void run_application(const std::vector<std::string>& args);

}  // namespace zorvik::app
