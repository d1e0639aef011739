// What the loopback endpoint asks of the desktop shell: the overlay window and front-end events.
// The shell implements it; the endpoint's connection threads call it, so it must be thread-safe.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zorvik::ipc {

class IpcShell {
 public:
  virtual ~IpcShell() = default;
  // Unminimizes, shows and focuses the overlay window; nothing when there is none.
  virtual void summon_overlay() = 0;
  // Hides the overlay window when it exists; a failure to hide is ignored.
  virtual void hide_overlay() = 0;
  // Sends the named event with its payload to the front end's windows; false when the event
  // was not handed to the front end.
  virtual bool emit_app_event(std::string_view event, const Json& payload) = 0;
};

}  // namespace zorvik::ipc
