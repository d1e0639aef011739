// What the desktop application decides before and after its windows exist: demo mode, the
// hand-over from a second start and the start's exit status. Used by the desktop module and its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/foundation/app_shell.h"

namespace zorvik::app {

// Exit status when the application cannot be built or its configuration cannot be made.
inline constexpr int kExitStartFailed = 101;

// `ZORVIK_DEMO` exactly "1", else the first argument (program path included) that is exactly
// "--demo".
bool is_demo_mode(const std::optional<std::string>& demo_env, const std::vector<std::string>& args);

// A second start of the application reached the running one: a lone deep-link argument is
// routed first, then the overlay is summoned.
void on_second_instance(foundation::AppShell& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace zorvik::app
