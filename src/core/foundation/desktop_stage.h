// The front end's windows and the tools that act on or read the desktop. A tool whose traits say
// it types, points or looks at the screen must find the owner's window in front, not the
// assistant's: before its checks the shell steps aside (the overlay hides, the window that was in
// front before it gets the focus back). A call held for the owner's approval brings the shell
// forward again. The desktop shell installs the stage at its start; without one (the command
// line, the areas' tests) both do nothing. Used by the broker.
#pragma once

#include <functional>

namespace zorvik::foundation {

struct DesktopStage {
  // Returns once the shell's windows are out of the way (the shell bounds the wait).
  std::function<void()> step_aside;
  // A call waits for the owner's approval.
  std::function<void()> approval_waiting;
};

// Installs the stage (replacing one installed before); an empty stage removes it.
void set_desktop_stage(DesktopStage stage);
// Before the checks of a tool that acts on or reads the desktop; any thread.
void step_aside_for_desktop_tool();
// When a call starts waiting for the owner's approval; any thread.
void announce_approval_waiting();

}  // namespace zorvik::foundation
