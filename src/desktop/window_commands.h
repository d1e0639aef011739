// The shell's window and webview commands beyond show, hide and the first queries: positions,
// sizes, frames, monitors, states, moving, resizing, dragging, centring on the work area, and
// the web inspector. Sizes and positions are logical pixels, as the toolkit counts them.
#pragma once

#include "app/command_router.h"

namespace zorvik::desktop {

class WebShell;

// Main thread. Answers the call and returns true when it is one of these commands.
bool run_window_command(WebShell& shell, app::CommandCall& call);

}  // namespace zorvik::desktop
