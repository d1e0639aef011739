// What this login session offers the assistant's desktop tools: an X server that answers on
// the display named by DISPLAY, a Wayland session beside it, a sound server. Read by the setup
// wizard's permission check and the self-check.
#pragma once

namespace zorvik::platform {

struct DesktopSessionFacts {
  // A local X server accepts a connection on DISPLAY (its socket, or TCP on the loopback
  // address for "localhost:N"); a display on another host is not probed and counts as absent.
  bool x11_display = false;
  // WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland": synthetic input and screen
  // capture through X then reach X clients only.
  bool wayland_session = false;
  // A PulseAudio-compatible sound server accepts a connection (PULSE_SERVER's "unix:" path, else
  // $XDG_RUNTIME_DIR/pulse/native).
  bool sound_server = false;
};

// Reads the environment and tries the sockets on every call; never fails.
DesktopSessionFacts desktop_session_facts();

}  // namespace zorvik::platform
