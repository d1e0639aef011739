// Front-end command bodies whose work is the shell's own (windows of the application).
// The command table routes to them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "app/app_handle.h"
#include "app/command_dispatch.h"

namespace zorvik::app {

// `wizard_summon_overlay`: shows and focuses the overlay and closes the wizard; null on success.
CommandOutcome wizard_summon_overlay_body(const CommandCall& call);
Result<void> wizard_summon_overlay(AppShell& app);

}  // namespace zorvik::app
