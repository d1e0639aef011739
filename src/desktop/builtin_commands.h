// The shell's own commands ("plugin:<part>|<command>") that pages may call once the command
// permissions allow them: window actions and queries, events, the application's identity,
// opening links, exiting.
#pragma once

#include "app/command_router.h"

namespace zorvik::desktop {

class WebShell;

// Runs on the main thread and answers the call itself.
void run_builtin_command(WebShell& shell, app::CommandCall call);

}  // namespace zorvik::desktop
