// The shell's application, event and process commands beyond the identity queries, emit and
// exit: how this copy was installed, the phone systems' application listeners, an event to one
// page, and the restart of the program in this process.
#pragma once

#include <string>
#include <vector>

#include "app/command_router.h"

namespace zorvik::desktop {

class WebShell;

// Main thread. Answers the call and returns true when it is one of these commands.
bool run_app_command(WebShell& shell, app::CommandCall& call);

// The program started again in this process, after the normal end has run: the entry beside
// the desktop executable, with `args` (args[0] included) less any deep link (it was routed once
// already, and a repeated "send" would run its turn again), in the environment children get.
// WebKit's processes are ended and reaped first. Answers only by failing: "[process] restart
// failed: REASON" on standard error and exit status 1.
[[noreturn]] void restart_in_place(const std::vector<std::string>& args);

// The arguments a restart passes on: every argument but those that are deep links of the
// application's schemes (args[0] always kept).
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

}  // namespace zorvik::desktop
