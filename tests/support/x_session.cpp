/*
 * Gives a test its own X server and the clients that act and watch on it. XvfbDisplay starts the
 * server and points this process's DISPLAY at it; the other classes take a display name and open
 * connections or start programs of their own against it. TestXClient and MappingNotices read their
 * events in the calling thread, when they are asked. LiveXRecorder reads on a thread of its own,
 * so that each event is stamped and decoded as it arrives, and callers reach its records through a
 * mutex and a barrier. Several calls end in XSync, so that the server has handled their requests
 * before the test goes on.
 */
#include "support/x_session.h"

#include "base/unicode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zorvik::test {

// The server is started before the guards are made, because DISPLAY takes its value from name_,
// which start_xvfb is handed. The two session variables are given no value, so a desktop the tests
// are run from is not taken for the display under test.
XvfbDisplay::XvfbDisplay(unsigned width, unsigned height) : width_(width), height_(height) {
  server_ = start_xvfb(width, height, dir_.path() / "xvfb.log", name_);
  display_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
  wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
  session_type_ = std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", std::nullopt);
}

XvfbDisplay::~XvfbDisplay() = default;

// Ends the server alone: the environment guards stay, so DISPLAY goes on naming a server that is
// gone until this object is destroyed.
void XvfbDisplay::stop() { server_.reset(); }

struct TestXClient::State {
  Display* display = nullptr;
  Window root = None;
  std::vector<XInputEvent> events;

  // False lets the server create the atom when no client has named it yet, so the result can be
  // used for writing a property as well as for reading one.
  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

  // XSync waits for the server's answer, so events it produced before this call are in Xlib's
  // queue when the loop starts; its False keeps them there instead of discarding them. Positions
  // are taken relative to the root, not to the window. Other event types, such as the structure
  // notices open_window selects, are dropped.
  void drain() {
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case MotionNotify:
          events.push_back({XInputEvent::Kind::motion, event.xmotion.x_root, event.xmotion.y_root, 0});
          break;
        case ButtonPress:
        case ButtonRelease:
          events.push_back(
              {event.type == ButtonPress ? XInputEvent::Kind::button_press : XInputEvent::Kind::button_release,
               event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button});
          break;
        case KeyPress:
        case KeyRelease:
          events.push_back({event.type == KeyPress ? XInputEvent::Kind::key_press : XInputEvent::Kind::key_release,
                            event.xkey.x_root, event.xkey.y_root, event.xkey.keycode});
          break;
        default:
          break;
      }
    }
  }
};

TestXClient::TestXClient(const std::string& display) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(display.c_str());
  if (state_->display == nullptr) throw std::runtime_error("cannot open the test display " + display);
  state_->root = DefaultRootWindow(state_->display);
}

TestXClient::~TestXClient() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

// Makes a window as large as the screen at its top left corner, gives it the properties the spec
// asks for and returns once it is mapped. It does not give it the focus: that is activate() or
// focus_only().
unsigned long TestXClient::open_window(const XWindowSpec& spec) {
  Display* d = state_->display;
  const int screen = DefaultScreen(d);
  const Window window = XCreateSimpleWindow(d, state_->root, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                            static_cast<unsigned>(DisplayHeight(d, screen)), 0, 0, 0);
  // StructureNotifyMask has to be selected before the window is mapped: without it no MapNotify
  // would arrive and the loop below would wait for ever.
  XSelectInput(
      d, window,
      PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  set_title(window, spec.title);
  // set_title has just written the UTF-8 property. A window without one keeps only the older
  // WM_NAME, whose bytes are stored as they stand and labelled STRING.
  if (!spec.utf8_title) {
    XDeleteProperty(d, window, state_->atom("_NET_WM_NAME"));
    XChangeProperty(d, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
  }
  // Xlib takes data of format 32 as an array of longs, even where a long has 64 bits, so the
  // number is first copied into an unsigned long. Passing the address of a 32-bit value would make
  // it read past the end.
  if (spec.pid) {
    const unsigned long pid = *spec.pid;
    XChangeProperty(d, window, state_->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (spec.client_machine) {
    XChangeProperty(d, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.client_machine->data()),
                    static_cast<int>(spec.client_machine->size()));
  }
  XMapWindow(d, window);
  // Focus can be given to a viewable window only: wait until the server has mapped it.
  for (;;) {
    // XWindowEvent takes out only events that match this window and mask, so input that comes
    // meanwhile stays queued for drain().
    XEvent event;
    XWindowEvent(d, window, StructureNotifyMask, &event);
    if (event.type == MapNotify) break;
  }
  return window;
}

// Does by hand what a window manager does on activation: raises the window, names it on the root
// and gives it the input focus. The window must be viewable, or the server refuses the focus with
// BadMatch.
void TestXClient::activate(unsigned long window) {
  Display* d = state_->display;
  XRaiseWindow(d, window);
  const unsigned long active = window;
  XChangeProperty(d, state_->root, state_->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

void TestXClient::set_title(unsigned long window, const std::string& title) {
  XChangeProperty(state_->display, window, state_->atom("_NET_WM_NAME"), state_->atom("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XSync(state_->display, False);
}

// Leaves the screen with no active window named and no focus at all: with the focus on None the
// server discards key events until it is set again.
void TestXClient::clear_active() {
  XDeleteProperty(state_->display, state_->root, state_->atom("_NET_ACTIVE_WINDOW"));
  XSetInputFocus(state_->display, None, RevertToNone, CurrentTime);
  XSync(state_->display, False);
}

// The state of a screen whose focus is set but where nobody keeps _NET_ACTIVE_WINDOW:
// focus_window() gives the window while active_window() gives None.
void TestXClient::focus_only(unsigned long window) {
  XDeleteProperty(state_->display, state_->root, state_->atom("_NET_ACTIVE_WINDOW"));
  XSetInputFocus(state_->display, window, RevertToPointerRoot, CurrentTime);
  XSync(state_->display, False);
}

// Hands the events over and empties the store, so a second call gives only what came after the
// first.
std::vector<XInputEvent> TestXClient::take_events() {
  state_->drain();
  return std::exchange(state_->events, {});
}

std::pair<int, int> TestXClient::pointer() {
  Window root = None, child = None;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(state_->display, state_->root, &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

// The number is used directly as a pixel value, with no colour lookup, so 0xff0000 is red only on
// a visual that holds red, green and blue in eight bits each, in that order.
void TestXClient::fill(unsigned long window, int x, int y, unsigned width, unsigned height, unsigned long rgb) {
  Display* d = state_->display;
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, window, gc, x, y, width, height);
  XFreeGC(d, gc);
  XSync(d, False);
}

// The first element is the number of symbols per keycode, then come the rows for each keycode in
// turn, so two maps of different width never compare equal. With keycodes 8 to 255 and 7 symbols
// each, that is 1 + 248 * 7 = 1737 elements.
std::vector<unsigned long> TestXClient::keyboard_map() {
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(state_->display, &min_keycode, &max_keycode);
  KeySym* syms = XGetKeyboardMapping(state_->display, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1,
                                     &per_keycode);
  std::vector<unsigned long> map{static_cast<unsigned long>(per_keycode)};
  for (int i = 0; i < (max_keycode - min_keycode + 1) * per_keycode; ++i) map.push_back(syms[i]);
  XFree(syms);
  return map;
}

// Besides a window this can be None (no focus) or PointerRoot (the focus follows the pointer),
// which callers must not use as window ids.
unsigned long TestXClient::focus_window() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(state_->display, &focus, &revert);
  return focus;
}

// None when the property is missing, is not of type WINDOW or is empty. The value is read as an
// unsigned long because Xlib returns items of format 32 as longs.
unsigned long TestXClient::active_window() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(state_->display, state_->root, state_->atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                     &format, &items, &after, &data);
  unsigned long active = None;
  if (data != nullptr && items == 1 && format == 32) active = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return active;
}

// Climbs from the focused window through its parents, because the focus may sit on a child of the
// window asked about. The climb ends at the root, so asking about the root itself gives false, and
// it takes at most 64 steps.
bool TestXClient::focus_within(unsigned long window) {
  Window at = focus_window();
  for (int depth = 0; depth < 64 && at != None && at != PointerRoot && at != state_->root; ++depth) {
    if (at == window) return true;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(state_->display, at, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    at = parent;
  }
  return false;
}

// True only when the window and all its ancestors are mapped: a mapped window inside an unmapped
// parent counts as not viewable.
bool TestXClient::viewable(unsigned long window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(state_->display, window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

namespace {

// While a pop-up is looked for, a window may go between listing it and reading it: that answer's
// error is expected, and Xlib's default handler would end the test program.
std::atomic<Display*> tolerant_display{nullptr};
// Xlib has one error handler per process, so the one in force is kept here, to be passed the other
// errors and to be put back. Only one guard may live at a time: a second would store
// tolerate_gone_windows as its own predecessor, and an error passed on would then call itself
// without end.
XErrorHandler previous_x_handler = nullptr;

// Swallows BadWindow and BadMatch on the tolerated connection only; other errors, and those of
// other connections, go to the earlier handler.
int tolerate_gone_windows(Display* display, XErrorEvent* error) {
  if (display == tolerant_display.load() && (error->error_code == BadWindow || error->error_code == BadMatch)) return 0;
  return previous_x_handler != nullptr ? previous_x_handler(display, error) : 0;
}

struct ToleratedGoneWindows {
  explicit ToleratedGoneWindows(Display* d) : display(d) {
    tolerant_display = d;
    previous_x_handler = XSetErrorHandler(tolerate_gone_windows);
  }
  ~ToleratedGoneWindows() {
    // Errors arrive later than the requests that cause them. This round trip brings in the
    // outstanding ones while the tolerant handler is still installed; without it they could reach
    // the earlier handler.
    XSync(display, False);
    XSetErrorHandler(previous_x_handler);
    tolerant_display = nullptr;
  }
  Display* display;
};

}  // namespace

// Takes a point in the window's own coordinates, turns it into root coordinates and looks for the
// topmost viewable child of the root that covers it. That child is returned only when it is
// override-redirect, as menus and tooltips are, and None otherwise.
unsigned long TestXClient::pop_up_at(unsigned long window, int x, int y) {
  Display* d = state_->display;
  const ToleratedGoneWindows tolerated(d);
  int root_x = 0, root_y = 0;
  Window child = None;
  if (XTranslateCoordinates(d, window, state_->root, x, y, &root_x, &root_y, &child) == 0) return None;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, state_->root, &root, &parent, &children, &count) == 0) return None;
  unsigned long found = None;
  // The children come bottom first: the first one from the top that covers the point shows there.
  for (unsigned i = count; i-- > 0;) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    // The position is that of the border's outer corner while the width leaves the border out, so
    // both borders are added. With x 100, width 200 and a border of 1, right is 302 and the window
    // covers columns 100 to 301.
    const int right = a.x + a.width + 2 * a.border_width;
    const int bottom = a.y + a.height + 2 * a.border_width;
    if (root_x < a.x || root_x >= right || root_y < a.y || root_y >= bottom) continue;
    // The search ends here either way: an ordinary window on top of the point hides whatever lies
    // below, so a pop-up under it is not reported.
    if (a.override_redirect) found = children[i];
    break;
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct MappingNotices::State {
  Display* display = nullptr;
  std::size_t count = 0;
};

// Opens a connection that serves only to count keyboard map changes, starting from the map as it
// is now.
MappingNotices::MappingNotices(const std::string& display) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(display.c_str());
  if (state_->display == nullptr) throw std::runtime_error("cannot open the test display " + display);
  // The server tells of map changes only the clients that read the map.
  (void)XKeysymToKeycode(state_->display, XK_space);
  XSync(state_->display, False);
}

MappingNotices::~MappingNotices() { XCloseDisplay(state_->display); }

// Gives the total since construction, not the number since the last call, so a test compares two
// counts.
std::size_t MappingNotices::count() {
  XSync(state_->display, False);
  while (XPending(state_->display) > 0) {
    XEvent event;
    XNextEvent(state_->display, &event);
    if (event.type != MappingNotify) continue;
    // Drops Xlib's cached copy of the map, so the key lookup below has to ask the server again.
    // That keeps this client among those that read the map and are told of the next change.
    XRefreshKeyboardMapping(&event.xmapping);
    // Changes of the modifier or pointer mapping come as the same event type and are not counted.
    if (event.xmapping.request != MappingKeyboard) continue;
    ++state_->count;
    (void)XKeysymToKeycode(state_->display, XK_space);
  }
  return state_->count;
}

// Starts openbox with its home and an empty configuration folder inside the temporary folder, then
// waits up to 30 seconds for it to take over the screen. When it does not, the exception carries
// its log.
WindowManager::WindowManager(const std::string& display) {
  const auto config = dir_.path() / "config";
  std::filesystem::create_directories(config);
  process_ =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                          std::map<std::string, std::string>{{"DISPLAY", display},
                                                                             {"HOME", dir_.path().string()},
                                                                             {"XDG_CONFIG_HOME", config.string()},
                                                                             {"PATH", "/usr/bin:/bin"}},
                                          dir_.path() / "openbox.log");
  // Managing the screen: the manager names its check window on the root.
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open the test display " + display);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const bool managing = wait_until(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data);
        if (data != nullptr) XFree(data);
        // A missing property, or one of another type, gives no items, so one item means that the
        // manager has named its window.
        return items == 1;
      },
      30);
  // Closed before the verdict, so the connection is released on the failing path too.
  XCloseDisplay(d);
  if (!managing)
    throw std::runtime_error("openbox did not take the screen: " + read_text_file(dir_.path() / "openbox.log"));
}

WindowManager::~WindowManager() = default;

// Starts the editor and returns once it has written its window's id beside the output file: with
// the output in "text", the id is read from "text.window" as decimal digits.
GtkTextArea::GtkTextArea(const std::string& display, const std::string& title, unsigned key_delay_ms) {
  const auto out = dir_.path() / "text";
  // The editor runs from a folder named after this program, as a checkout cloned under its
  // default name holds it: whose window it is must not be read from the words of its path.
  const auto program = dir_.path() / "zorvik-studio" / "bin" / "gtk_notes_editor";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(ZORVIK_TEXT_AREA_BIN, program);
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{program.string(), "--title", title, "--out", out.string(), "--key-delay-ms",
                               std::to_string(key_delay_ms)},
      std::map<std::string, std::string>{{"DISPLAY", display},
                                         {"HOME", dir_.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"GDK_BACKEND", "x11"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"GTK_IM_MODULE", "gtk-im-context-simple"}},
      dir_.path() / "text_area.log");
  const auto window_file = dir_.path() / "text.window";
  if (!wait_until([&] { return std::filesystem::exists(window_file); }, kDesktopStepSeconds))
    throw std::runtime_error("the text area did not map its window: " + read_text_file(dir_.path() / "text_area.log"));
  window_ = std::stoul(read_text_file(window_file));
}

GtkTextArea::~GtkTextArea() = default;

std::uint32_t GtkTextArea::pid() const { return static_cast<std::uint32_t>(process_->pid()); }

// Empty both when the editor has not written its file yet and when its text is empty, so
// wait_for_text("") can succeed before anything was typed.
std::string GtkTextArea::text() const {
  const auto out = dir_.path() / "text";
  return std::filesystem::exists(out) ? read_text_file(out) : std::string();
}

// The whole text must be equal, not just contain what is expected. The limit becomes fractional
// seconds, so 1500 ms is passed on as 1.5.
bool GtkTextArea::wait_for_text(const std::string& expected, std::chrono::milliseconds limit) const {
  return wait_until([&] { return text() == expected; }, std::chrono::duration<double>(limit).count());
}

// Once the reader thread runs, it alone uses the display connection. Other threads reach it
// through the pipe, the mutex and the condition variable; the constructor uses the connection
// before the thread starts and the destructor after it has ended.
struct LiveXRecorder::State {
  Display* display = nullptr;
  Window window = None;
  // The reader polls element 0 along with the X connection; barrier() and the destructor write a
  // byte to element 1 to wake it.
  int wake[2] = {-1, -1};
  std::thread reader;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedInput> events;  // under mutex
  std::uint64_t barriers_asked = 0;   // under mutex
  std::uint64_t barriers_done = 0;    // under mutex
  bool stopping = false;              // under mutex

  // Through Xlib's own copy of the map, which XRefreshKeyboardMapping marks to be read again.
  static KeySym keysym_of(XKeyEvent& key, unsigned modifiers) {
    // Index 1 is the shifted symbol. When the key has none, the plain symbol stands, so Shift with
    // Return still gives Return. Shift is the only modifier looked at.
    const KeySym shifted = XLookupKeysym(&key, 1);
    return (modifiers & ShiftMask) != 0 && shifted != NoSymbol ? shifted : XLookupKeysym(&key, 0);
  }

  void handle(XEvent& event) {
    RecordedInput input;
    switch (event.type) {
      case MappingNotify:
        // Read at once, not at the next key event: a later change must not decode this one.
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard) (void)XKeysymToKeycode(display, XK_space);
        return;
      case MotionNotify:
        // The server's time is not kept for motion as it is for buttons and keys, so read_lag is
        // meant for those.
        input = {XInputEvent::Kind::motion, event.xmotion.x_root, event.xmotion.y_root, 0, 0, 0, {}};
        break;
      case ButtonPress:
      case ButtonRelease:
        input = {event.type == ButtonPress ? XInputEvent::Kind::button_press : XInputEvent::Kind::button_release,
                 event.xbutton.x_root,
                 event.xbutton.y_root,
                 event.xbutton.button,
                 0,
                 0,
                 {},
                 event.xbutton.time};
        break;
      case KeyPress:
      case KeyRelease:
        // Decoded twice: first with the modifiers held when the event happened, then as if none
        // were. Both use the map as known at this moment, which is why events are handled in the
        // order they arrive.
        input = {event.type == KeyPress ? XInputEvent::Kind::key_press : XInputEvent::Kind::key_release,
                 event.xkey.x_root,
                 event.xkey.y_root,
                 event.xkey.keycode,
                 keysym_of(event.xkey, event.xkey.state),
                 keysym_of(event.xkey, 0),
                 {},
                 event.xkey.time};
        break;
      default:
        return;
    }
    // Stamped before the lock is taken, so time spent waiting for a caller that holds the mutex
    // does not count as reading lag.
    input.read_at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    events.push_back(input);
    changed.notify_all();
  }

  void drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
  }

  void run() {
    for (;;) {
      // The queue must be empty before polling: Xlib may already have read events from the socket,
      // and poll would not wake for those.
      drain();
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if ((fds[1].revents & POLLIN) == 0) continue;
      char bytes[64];
      // One read can take the bytes of several barriers. Nothing is lost, since the counter and
      // not the number of bytes says what was asked.
      [[maybe_unused]] const auto got = ::read(wake[0], bytes, sizeof bytes);
      std::uint64_t asked = 0;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // Copied before the round trip, so that only barriers asked before it are reported done.
        // With tickets 4 and 5 waiting, asked is 5 and one pass frees both; a ticket 6 taken
        // during the sync waits for the next pass.
        asked = barriers_asked;
      }
      // A round trip: every event the server sent before the request is in the queue after it.
      XSync(display, False);
      drain();
      std::lock_guard lock(mutex);
      barriers_done = asked;
      changed.notify_all();
    }
  }

  // Returns when the events the server had sent before the call have been recorded. The client
  // that causes the input must have synced its own requests first, or the server may not have seen
  // them yet.
  void barrier() {
    std::unique_lock lock(mutex);
    // The ticket is taken and the byte written under the mutex, so a reader that has consumed the
    // byte finds the ticket counted when it gets the lock.
    const std::uint64_t ticket = ++barriers_asked;
    [[maybe_unused]] const auto wrote = ::write(wake[1], "b", 1);
    changed.wait(lock, [&] { return barriers_done >= ticket; });
  }
};

// Builds its window much as open_window does, but on a connection of its own, and waits for it to
// be mapped before the reader takes over.
LiveXRecorder::LiveXRecorder(const std::string& display, const XWindowSpec& spec) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.display = XOpenDisplay(display.c_str());
  if (st.display == nullptr) throw std::runtime_error("cannot open the test display " + display);
  if (::pipe(st.wake) != 0) throw std::runtime_error("cannot make the recorder's pipe");
  Display* d = st.display;
  const int screen = DefaultScreen(d);
  st.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                  static_cast<unsigned>(DisplayHeight(d, screen)), 0, 0, 0);
  XSelectInput(
      d, st.window,
      PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XChangeProperty(d, st.window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(spec.title.data()),
                  static_cast<int>(spec.title.size()));
  if (spec.pid) {
    const unsigned long pid = *spec.pid;
    XChangeProperty(d, st.window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (spec.client_machine) {
    XChangeProperty(d, st.window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.client_machine->data()),
                    static_cast<int>(spec.client_machine->size()));
  }
  // The window announces that it answers pings, but handle() drops client messages, so a ping sent
  // to it gets no reply.
  if (spec.lists_ping) {
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    XSetWMProtocols(d, st.window, &ping, 1);
  }
  XMapWindow(d, st.window);
  for (;;) {
    XEvent event;
    XWindowEvent(d, st.window, StructureNotifyMask, &event);
    if (event.type == MapNotify) break;
  }
  // Started last, because from here on the connection belongs to the reader. The reference stays
  // valid since the destructor joins the thread before the state is freed.
  st.reader = std::thread([&st] { st.run(); });
}

// The flag is set before the byte is written, so the woken reader is sure to see it. The
// connection and the pipe are closed only after the join, as the reader uses both until it
// returns. No other call on the recorder may still be running: a barrier left waiting would not be
// answered.
LiveXRecorder::~LiveXRecorder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  [[maybe_unused]] const auto wrote = ::write(state_->wake[1], "s", 1);
  state_->reader.join();
  XCloseDisplay(state_->display);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

unsigned long LiveXRecorder::window() const { return state_->window; }

// Gives a copy of everything recorded since the start or the last clear() and removes nothing.
std::vector<RecordedInput> LiveXRecorder::events() {
  state_->barrier();
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

void LiveXRecorder::clear() {
  // Without the barrier, input sent before the call could still be on its way and turn up after
  // the list was emptied.
  state_->barrier();
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

// Asks `done` at once and again each time an event is recorded, and gives its last answer when the
// limit passes. It runs with the mutex held, so it must not call events() or clear(), which would
// lock it again.
bool LiveXRecorder::wait_until(const std::function<bool(const std::vector<RecordedInput>&)>& done,
                               std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->events); });
}

// Meaningful only when the server's event times count milliseconds on the same clock as
// steady_clock here.
std::chrono::milliseconds read_lag(const RecordedInput& event) {
  const auto read_ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.read_at.time_since_epoch()).count();
  // Modulo 2^32, as the server's clock wraps.
  const auto lag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(read_ms) - event.server_time);
  // Read as signed, so an event stamped one millisecond after its reading gives -1 and not some 49
  // days.
  return std::chrono::milliseconds(static_cast<std::int32_t>(lag));
}

// Rebuilds the text from key presses alone; releases and modifier keys add nothing, and a repeated
// press adds its character again.
std::u32string typed_text(const std::vector<RecordedInput>& events) {
  std::u32string text;
  for (const RecordedInput& event : events) {
    if (event.kind != XInputEvent::Kind::key_press) continue;
    const unsigned long keysym = event.keysym;
    if (keysym == XK_Return) {
      text += U'\n';
    } else if (keysym == XK_Tab) {
      text += U'\t';
    } else if (IsModifierKey(keysym)) {
      continue;
    } else if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
      // In these two Latin-1 ranges the keysym equals the code point: 0xe9 is U+00E9.
      text += static_cast<char32_t>(keysym);
    } else if ((keysym & 0xff000000UL) == 0x01000000UL) {
      // Other characters are encoded as 0x01000000 plus the code point, so 0x010020ac gives
      // U+20AC.
      text += static_cast<char32_t>(keysym & 0x00ffffffUL);
    } else {
      // Keys without a character are spelled out, so that they show up in a comparison instead of
      // vanishing: BackSpace, 0xff08, adds the eight characters <0xff08>.
      for (const char c : fmt::format("<0x{:x}>", keysym)) text += static_cast<char32_t>(c);
    }
  }
  return text;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) unicode::append_utf8(out, c);
  return out;
}

}  // namespace zorvik::test
