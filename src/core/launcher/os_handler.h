// The launcher's two shared pieces: the thread families its executors run their operation on,
// and the OS launch handler that hands a desktop entry or a URL to the desktop and exits.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::launcher {

// One family per label: the thread is "launcher-" and the label (cut to 15 bytes by the system).
inline constexpr foundation::ToolThreadFamily kAppsListThread{
    .thread_name = "launcher-apps.list",
    .code = "spawn_failed",
    .spawn_failed = "spawn temporary runtime for apps.list: ",
    .died = "join temporary runtime for apps.list: ",
};
inline constexpr foundation::ToolThreadFamily kAppsLaunchThread{
    .thread_name = "launcher-apps.launch.approved",
    .code = "spawn_failed",
    .spawn_failed = "spawn temporary runtime for apps.launch.approved: ",
    .died = "join temporary runtime for apps.launch.approved: ",
};
inline constexpr foundation::ToolThreadFamily kBrowserOpenThread{
    .thread_name = "launcher-browser.open",
    .code = "spawn_failed",
    .spawn_failed = "spawn temporary runtime for browser.open: ",
    .died = "join temporary runtime for browser.open: ",
};

Error spawn_failed_error(std::string message);
// "input_cancelled" with the text of the reason the lease gave.
Error launcher_cancelled_error(foundation::OutboundStop reason);

// What the handler is given: a desktop entry to launch, or a URL to open in the default browser.
enum class LaunchTarget { desktop_entry, url };

// How long the handler may take to hand over; past it, its group is killed.
inline constexpr std::chrono::seconds kHandlerLimit{30};

// Hands the target to the desktop (platform::hand_over_to_desktop: "/usr/bin/gio launch <entry>"
// or "/usr/bin/gio open <url>" in a process group of its own) and waits for it under an outbound
// lease. gio hands the target
// over and exits, so the wait lasts only as long as the hand-over; what it started outlives this
// process. The emergency stop or the lease's end kills the handler's group ("input_cancelled");
// a start failure, a wait failure, a non-zero exit or the time limit give "spawn_failed".
Result<void> launch_via_os_handler(LaunchTarget kind, const std::string& target);

#ifdef ZORVIK_TEST_SEAMS
// Another handler program (called with the same two arguments) and time limit, until reset.
void set_os_handler_for_testing(std::filesystem::path program, std::chrono::milliseconds limit = kHandlerLimit);
void reset_os_handler_for_testing();
#endif

}  // namespace zorvik::launcher
