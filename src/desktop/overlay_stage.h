// The overlay steps aside for the tools that act on or read the desktop. At every summon it
// remembers the window that was in front (the owner's editor, say); before such a tool runs it
// hides itself and, when it held the focus, gives the focus back to that window, so that the
// input lands there and a capture shows it, never the assistant's own window (which the
// protected-surface policy refuses anyway). After the turn it stays hidden and the tray shows a
// notice; it comes back on summon, or at once when a call waits for the owner's approval.
// Installed as the process's desktop stage (core/foundation/desktop_stage.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/tray.h"
#include "desktop/web_shell.h"

namespace zorvik::desktop {

class OverlayStage final : public std::enable_shared_from_this<OverlayStage> {
 public:
  // Once the shell exists, before the event loop runs.
  void attach(std::weak_ptr<WebShell> shell) { shell_ = std::move(shell); }

  // Main thread, before the overlay is shown or focused: the window in front, unless it is one
  // of this process's, is the one to give the focus back to; over one of this process's or none,
  // there is none, and the overlay holding the focus does not step aside. Clears the notice.
  void remember_front();
  // Any thread: hides the overlay and gives the focus back; returns once the window manager has
  // put that window in front, or after kStepAsideLimit.
  void step_aside();
  // Any thread: a call waits for the owner's approval: the overlay comes forward.
  void approval_waiting();
  // Any thread: a turn of the overlay ended (its answer or its error is in the overlay).
  void turn_ended();
  // Main thread: where the notice shows.
  void set_tray(Tray* tray) { tray_ = tray; }

 private:
  // Main thread: hides the overlay when shown; the window to focus when the overlay held the
  // focus.
  std::optional<std::uint64_t> hide_overlay();

  std::weak_ptr<WebShell> shell_;
  Tray* tray_ = nullptr;  // main thread
  std::mutex mutex_;
  std::optional<std::uint64_t> front_;  // under mutex_
  bool stepped_aside_ = false;          // under mutex_
};

}  // namespace zorvik::desktop
