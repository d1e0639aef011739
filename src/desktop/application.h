// The desktop application's start: builds the shell and runs the window event loop.
// Called by the process entry when no command-line flag applies.
#pragma once

#include <string>
#include <vector>

namespace zorvik::app {

[[noreturn]] void run_application(const std::vector<std::string>& args);

}  // namespace zorvik::app
