// Global shortcuts on X11: keys grabbed on the root window, with pressed and released states
// (push-to-talk needs the release). A change of the keyboard map by another program leaves the
// grab of a key that kept its keycode untouched, so that no press slips past it meanwhile.
#pragma once

#include <functional>

#include "app/app_windows.h"
#include "base/error.h"

namespace zorvik::desktop {

using ShortcutHandler = std::function<void(const app::Shortcut&, app::ShortcutState)>;

// Installs the handler that every registered shortcut reports to. Main thread.
void init_global_shortcuts(ShortcutHandler handler);
// Grabs the key combination; fails when it does not exist on the keyboard, another program
// holds it, or the display is not X11.
Result<void> register_global_shortcut(const app::Shortcut& shortcut);

}  // namespace zorvik::desktop
