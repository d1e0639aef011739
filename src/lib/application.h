// The desktop application's start: builds the shell and runs the window event loop, and the
// hand-over from a second start. Called by the process entry when no command-line flag applies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.h"

namespace zorvik::app {

// Exit status when the application cannot be built or its configuration cannot be made.
inline constexpr int kExitStartFailed = 101;

// `ZORVIK_DEMO` exactly "1", else the first argument (program path included) that is exactly
// "--demo".
bool is_demo_mode(const std::optional<std::string>& demo_env, const std::vector<std::string>& args);

// A second start of the application reached the running one: a lone deep-link argument is
// routed first, then the overlay is summoned.
void on_second_instance(AppShell& app, const std::vector<std::string>& args, const std::string& cwd);

[[noreturn]] void run_application(const std::vector<std::string>& args);

}  // namespace zorvik::app
