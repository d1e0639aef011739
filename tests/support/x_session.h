// The desktop-control tests' own desktop: a private X server (Xvfb) of a chosen screen size that
// DISPLAY names while it lives, and a small X client that plays both the window manager and the
// application in front: it opens windows with the title, process id and client machine a test
// gives, makes one active (the root's _NET_ACTIVE_WINDOW and the input focus), and records the
// pointer, button and key events its windows receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/test_support.h"

namespace zorvik::test {

class XvfbDisplay {
 public:
  XvfbDisplay(unsigned width, unsigned height);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  // Ends the server, as a crash or a closed session would.
  void stop();

 private:
  TempDir dir_;
  unsigned width_;
  unsigned height_;
  std::string name_;
  std::unique_ptr<BackgroundProcess> server_;
  std::unique_ptr<ScopedEnv> display_;
  std::unique_ptr<ScopedEnv> wayland_;
  std::unique_ptr<ScopedEnv> session_type_;
};

struct XWindowSpec {
  std::string title;
  // Written as _NET_WM_NAME (UTF8_STRING) when true, else as WM_NAME (STRING, Latin-1).
  bool utf8_title = true;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> client_machine;
  // The window lists _NET_WM_PING in its WM_PROTOCOLS (a live recorder then never answers one,
  // as a hung application does not).
  bool lists_ping = false;
};

struct XInputEvent {
  enum class Kind { motion, button_press, button_release, key_press, key_release } kind;
  int x = 0;
  int y = 0;
  unsigned detail = 0;
};

class TestXClient {
 public:
  explicit TestXClient(const std::string& display);
  ~TestXClient();
  TestXClient(const TestXClient&) = delete;
  TestXClient& operator=(const TestXClient&) = delete;

  // A mapped window covering the screen, listening for input; not yet active.
  unsigned long open_window(const XWindowSpec& spec);
  // Raised, named on the root as the active window, and given the input focus.
  void activate(unsigned long window);
  void set_title(unsigned long window, const std::string& title);
  // No active window and no focus.
  void clear_active();
  // No active window named on the root, the input focus on the window.
  void focus_only(unsigned long window);
  // The events received so far (after a round trip to the server), and forgets them.
  std::vector<XInputEvent> take_events();
  // Fills a rectangle of the window with a colour (0xRRGGBB), done once the server drew it.
  void fill(unsigned long window, int x, int y, unsigned width, unsigned height, unsigned long rgb);
  // Where the pointer is, by the server.
  std::pair<int, int> pointer();
  // The whole core keyboard map as the server holds it now: keysyms per keycode first, then
  // every keycode's keysyms.
  std::vector<unsigned long> keyboard_map();
  // The window holding the input focus (None, PointerRoot or a window).
  unsigned long focus_window();
  // The window the root names as the active one (_NET_ACTIVE_WINDOW), None without one.
  unsigned long active_window();
  // Whether the input focus is on the window or one of its descendants (a toolkit may keep the
  // focus on a child window of its own).
  bool focus_within(unsigned long window);
  // Whether the window is mapped (viewable).
  bool viewable(unsigned long window);
  // The topmost viewable top-level window at a point given in the window's own coordinates, when
  // it is one no window manager manages (override-redirect: a pop-up menu, a tooltip); None when
  // the point shows a managed window or none.
  unsigned long pop_up_at(unsigned long window, int x, int y);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One event as a live application read it; a key event with the keysym it meant under the
// keyboard map the application held when it read it (Shift choosing the second level), and the
// key's own keysym (its first level).
struct RecordedInput {
  XInputEvent::Kind kind = XInputEvent::Kind::motion;
  int x = 0;
  int y = 0;
  unsigned detail = 0;
  unsigned long keysym = 0;
  unsigned long key = 0;
  // When the application read it.
  std::chrono::steady_clock::time_point read_at;
  // The server's time of a key or button event: milliseconds of the monotonic clock, as the
  // X server counts them (32 bits).
  unsigned long server_time = 0;
};

// How long after the server made a key or button event the application read it: both clocks are
// the machine's monotonic clock, so a busy application's lag shows.
std::chrono::milliseconds read_lag(const RecordedInput& event);

// A window of its own connection whose events a thread reads the moment they arrive, as a live
// application does: it reads the keyboard map again at every MappingNotify and turns each key
// event into its keysym at once.
class LiveXRecorder {
 public:
  LiveXRecorder(const std::string& display, const XWindowSpec& spec);
  ~LiveXRecorder();
  LiveXRecorder(const LiveXRecorder&) = delete;
  LiveXRecorder& operator=(const LiveXRecorder&) = delete;

  unsigned long window() const;
  // Everything read so far, once every event the server had sent before this call was read.
  std::vector<RecordedInput> events();
  // Forgets what was read so far (after reading what the server had sent).
  void clear();
  // Waits until `done` holds for what was read, at most `limit`; whether it did.
  bool wait_until(const std::function<bool(const std::vector<RecordedInput>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Counts the keyboard-map notices a client of its own connection receives, as every client that
// reads the keyboard (a toolkit, the window manager) receives them and reads its map again.
class MappingNotices {
 public:
  explicit MappingNotices(const std::string& display);
  ~MappingNotices();
  MappingNotices(const MappingNotices&) = delete;
  MappingNotices& operator=(const MappingNotices&) = delete;

  // The keyboard-map notices received since the start, once every event the server had sent
  // before this call was read.
  std::size_t count();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A small window manager (openbox) on the display, so that windows are framed, raised and
// focused as on a desktop; started once it manages the screen, ended with the object.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

// The owner's editor: a GTK window with one text area (tests/support/gtk_notes_editor.cpp), a
// process of its own on the display, the focus in its text area once mapped.
class GtkTextArea {
 public:
  // `key_delay_ms`: how long the application is busy with each key press.
  GtkTextArea(const std::string& display, const std::string& title, unsigned key_delay_ms = 0);
  ~GtkTextArea();
  GtkTextArea(const GtkTextArea&) = delete;
  GtkTextArea& operator=(const GtkTextArea&) = delete;

  // The top-level window's X id.
  unsigned long window() const { return window_; }
  std::uint32_t pid() const;
  // The text area's whole text as the application last wrote it.
  std::string text() const;
  // Waits until the text is `expected` (true), at most `limit`.
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  unsigned long window_ = 0;
};

// What key presses typed: each keysym's character (Return "\n", Tab "\t"), modifiers nothing,
// any other keysym as "<0x...>".
std::u32string typed_text(const std::vector<RecordedInput>& events);
std::string to_utf8(std::u32string_view text);

}  // namespace zorvik::test
