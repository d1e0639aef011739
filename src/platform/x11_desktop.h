// The login session's X server through Xlib and its XTEST extension: the window in front and
// its properties, the pointer's position, the screen's size, the keyboard map, and synthetic
// key, button and pointer events. Both
// libraries are opened on first use, so a run that never touches the desktop maps neither. Used
// by the desktop-control area.
//
// A connection belongs to the thread that opened it and serves one operation. A broken
// connection or an X error never ends the process: it becomes the failing call's X11Failure,
// also in a process whose toolkit has its own handlers installed (those keep serving their
// own connections).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::platform {

struct X11Failure {
  enum class Kind : std::uint8_t {
    // A Wayland session, DISPLAY unset, or a display that cannot be opened.
    no_x11_session,
    // The server answered a request with an error (the window went away, say).
    request_failed,
    // The connection broke.
    connection_lost,
    // The server does not offer the XTEST extension.
    no_synthetic_input,
  };
  Kind kind = Kind::request_failed;
  // Why, in words, with the display's name where it matters.
  std::string text;
};

template <typename T>
using X11Result = std::expected<T, X11Failure>;

struct X11Point {
  int x = 0;
  int y = 0;
  bool operator==(const X11Point&) const = default;
};

struct X11Size {
  unsigned width = 0;
  unsigned height = 0;
};

// A property text as read: at most 64 KiB of it, and whether that was all.
struct X11Text {
  std::string utf8;
  bool complete = true;
};

// The core keyboard map: `per_keycode` keysyms for each keycode from min_keycode to max_keycode,
// NoSymbol (0) where a level has none.
struct X11KeyboardMap {
  int min_keycode = 0;
  int max_keycode = 0;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;
  bool operator==(const X11KeyboardMap&) const = default;
  // The keysyms of one keycode; empty outside the range.
  std::span<const std::uint32_t> row(int keycode) const;
};

// One synthetic input event: a key or a button pressed or released, or the pointer moved to root
// coordinates (held within the protocol's 16-bit range).
struct X11InputEvent {
  enum class Kind : std::uint8_t { key, button, motion };
  Kind kind = Kind::key;
  unsigned code = 0;
  bool press = false;
  X11Point to;
};

// What the server did with the input events queued since the last sync: how many it took before
// its first error, and that error.
struct X11InputReport {
  std::size_t queued = 0;
  std::size_t accepted = 0;
  std::optional<X11Failure> failure;
};

// The screen's pixels as 8-bit RGB, rows from the top.
struct X11Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgb;
};

// How the screen is read: through a shared-memory segment (MIT-SHM), or with a plain request.
enum class X11Grab : std::uint8_t { shared_memory, plain };

class X11Connection {
 public:
  // Connects to the display DISPLAY names. A Wayland session (WAYLAND_DISPLAY set, or
  // XDG_SESSION_TYPE "wayland") is refused without trying: X there reaches X clients only.
  static X11Result<X11Connection> open();
  ~X11Connection();
  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&&) = delete;

  // The window in front: the root window's _NET_ACTIVE_WINDOW, else the window holding the input
  // focus taken up to its top-level window; 0 when there is none.
  X11Result<std::uint64_t> active_window();
  // Gives the window the focus as the owner's click would: through the window manager where one
  // manages the screen (the root's _NET_ACTIVE_WINDOW asked for, as a pager asks), else raised
  // and given the input focus directly. Done once the server has processed the request; the
  // window manager acts on it a moment later.
  X11Result<void> activate_window(std::uint64_t window);
  // _NET_WM_PID, none when the window does not say.
  X11Result<std::optional<std::uint32_t>> window_pid(std::uint64_t window);
  // WM_CLIENT_MACHINE, none when the window does not say.
  X11Result<std::optional<std::string>> client_machine(std::uint64_t window);
  // _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 made UTF-8); none when neither is set. Not
  // checked for valid UTF-8.
  X11Result<std::optional<X11Text>> window_title(std::uint64_t window);

  X11Result<X11Point> pointer_position();
  // The root window's size, which spans every monitor.
  X11Result<X11Size> screen_size();
  // A synthetic motion of the pointer to root coordinates, done once the server has processed it.
  // Coordinates beyond the protocol's 16-bit range are held at its ends; the server keeps the
  // pointer on the screen.
  X11Result<void> move_pointer(X11Point to);

  // Whether the server offers XTEST, asked once per connection.
  X11Result<void> require_synthetic_input();
  X11Result<X11KeyboardMap> keyboard_map();
  // Queued, in order with the input events: each keycode of `changes` (ascending) given its one
  // keysym at every level, or none at all (0), in one change of the map that spans them however
  // scattered they are, so that every client is told of it once and reads its map once; every
  // other keycode of the span keeps all it has. A server without the keyboard extension gets one
  // core change for each run of neighbouring keycodes, `per_keycode` wide.
  void queue_keycode_mapping(std::span<const std::pair<int, std::uint32_t>> changes, int per_keycode);
  // Queued synthetic events; they reach the server when Xlib's buffer fills or at the next sync.
  void queue_input(std::span<const X11InputEvent> events);
  // Sends what is queued and waits until the server has processed it.
  X11InputReport sync_input();

  // The window through which the client reading the keyboard now answers a ping
  // (_NET_WM_PING in its WM_PROTOCOLS): the window holding the input focus or the first of its
  // ancestors that lists the protocol; none when the focus is nowhere or no window there does.
  X11Result<std::optional<std::uint64_t>> focus_ping_window();
  // Queued after the requests before it: a ping to the window, whose client sends `stamp` back
  // to the root window once it has taken every event that reached it before the ping. A client
  // takes its events in order, so the answer says it read the input sent before.
  X11Result<void> send_ping(std::uint64_t window, std::uint32_t stamp);
  // Waits at most `limit` for the answer carrying `stamp`; whether it came (now or earlier).
  X11Result<bool> wait_for_pong(std::uint32_t stamp, std::chrono::milliseconds limit);

  // The root window's pixels (every monitor). Shared memory falls back to the plain request
  // where the server cannot attach the segment (a remote display); `used` tells which served.
  X11Result<X11Image> grab_screen(X11Grab way, X11Grab* used = nullptr);

  // What the connection holds; opaque outside the module.
  struct State;

 private:
  explicit X11Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// This host's name, as X clients write it in WM_CLIENT_MACHINE.
std::string host_name();

}  // namespace zorvik::platform
