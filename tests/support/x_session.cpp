#include "support/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace zorvik::test {

XvfbDisplay::XvfbDisplay(unsigned width, unsigned height) : width_(width), height_(height) {
  server_ = start_xvfb(width, height, dir_.path() / "xvfb.log", name_);
  display_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
  wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
  session_type_ = std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", std::nullopt);
}

XvfbDisplay::~XvfbDisplay() = default;

void XvfbDisplay::stop() { server_.reset(); }

struct TestXClient::State {
  Display* display = nullptr;
  Window root = None;
  std::vector<XInputEvent> events;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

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

unsigned long TestXClient::open_window(const XWindowSpec& spec) {
  Display* d = state_->display;
  const int screen = DefaultScreen(d);
  const Window window = XCreateSimpleWindow(d, state_->root, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                            static_cast<unsigned>(DisplayHeight(d, screen)), 0, 0, 0);
  XSelectInput(
      d, window,
      PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  set_title(window, spec.title);
  if (!spec.utf8_title) {
    XDeleteProperty(d, window, state_->atom("_NET_WM_NAME"));
    XChangeProperty(d, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
  }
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
    XEvent event;
    XWindowEvent(d, window, StructureNotifyMask, &event);
    if (event.type == MapNotify) break;
  }
  return window;
}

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

void TestXClient::clear_active() {
  XDeleteProperty(state_->display, state_->root, state_->atom("_NET_ACTIVE_WINDOW"));
  XSetInputFocus(state_->display, None, RevertToNone, CurrentTime);
  XSync(state_->display, False);
}

void TestXClient::focus_only(unsigned long window) {
  XDeleteProperty(state_->display, state_->root, state_->atom("_NET_ACTIVE_WINDOW"));
  XSetInputFocus(state_->display, window, RevertToPointerRoot, CurrentTime);
  XSync(state_->display, False);
}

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

}  // namespace zorvik::test
