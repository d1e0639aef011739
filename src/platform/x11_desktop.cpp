/*
 * Drives an X11 desktop over an Xlib connection: it finds and activates windows, moves the
 * pointer, sends XTEST input, pings the focused application and captures the screen. A method
 * working on the connection opens an X11CallScope, which marks the display as the calling thread's
 * current one, so the error handlers file a failure under that call instead of ending the process.
 * Requests without a reply fail only at a later round trip, hence the XSync calls before a result
 * is judged. Queued key changes and input keep their first error in State until sync_input reports
 * it.
 */
#include "platform/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <ranges>
#include <utility>

#include "base/error.h"
#include "platform/internal/sigpipe_guard.h"
#include "platform/on_demand_library.h"
#include "platform/system.h"

namespace zorvik::platform {

namespace {

// Xlib and XTEST, looked up when the desktop is first used. The calls go through these tables,
// never through definitions of the libraries' names, so the desktop application (which has
// Xlib loaded already for its toolkit) shares the one library with them.
struct Xlib {
// Declares a member with the function's own name and header type and fills it by looking that name
// up, so the pointer's type cannot drift from the header.
#define ZORVIK_XLIB_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBX11_SONAME, #name))
  ZORVIK_XLIB_FUNCTION(XOpenDisplay);
  ZORVIK_XLIB_FUNCTION(XCloseDisplay);
  ZORVIK_XLIB_FUNCTION(XSetErrorHandler);
  ZORVIK_XLIB_FUNCTION(XSetIOErrorHandler);
  ZORVIK_XLIB_FUNCTION(XSetIOErrorExitHandler);
  ZORVIK_XLIB_FUNCTION(XGetErrorText);
  ZORVIK_XLIB_FUNCTION(XDefaultRootWindow);
  ZORVIK_XLIB_FUNCTION(XInternAtom);
  ZORVIK_XLIB_FUNCTION(XGetWindowProperty);
  ZORVIK_XLIB_FUNCTION(XFree);
  ZORVIK_XLIB_FUNCTION(XGetInputFocus);
  ZORVIK_XLIB_FUNCTION(XQueryTree);
  ZORVIK_XLIB_FUNCTION(XQueryPointer);
  ZORVIK_XLIB_FUNCTION(XGetGeometry);
  ZORVIK_XLIB_FUNCTION(XSync);
  ZORVIK_XLIB_FUNCTION(XNextRequest);
  ZORVIK_XLIB_FUNCTION(XDisplayKeycodes);
  ZORVIK_XLIB_FUNCTION(XGetKeyboardMapping);
  ZORVIK_XLIB_FUNCTION(XChangeKeyboardMapping);
  ZORVIK_XLIB_FUNCTION(XGetWindowAttributes);
  ZORVIK_XLIB_FUNCTION(XGetImage);
  ZORVIK_XLIB_FUNCTION(XSelectInput);
  ZORVIK_XLIB_FUNCTION(XSendEvent);
  ZORVIK_XLIB_FUNCTION(XPending);
  ZORVIK_XLIB_FUNCTION(XNextEvent);
  ZORVIK_XLIB_FUNCTION(XConnectionNumber);
  ZORVIK_XLIB_FUNCTION(XFlush);
  ZORVIK_XLIB_FUNCTION(XRaiseWindow);
  ZORVIK_XLIB_FUNCTION(XSetInputFocus);
  ZORVIK_XLIB_FUNCTION(XkbGetMap);
  ZORVIK_XLIB_FUNCTION(XkbChangeMap);
  ZORVIK_XLIB_FUNCTION(XkbResizeKeySyms);
  ZORVIK_XLIB_FUNCTION(XkbFreeKeyboard);
#undef ZORVIK_XLIB_FUNCTION
};

struct XTestLibrary {
#define ZORVIK_XTEST_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBXTST_SONAME, #name))
  ZORVIK_XTEST_FUNCTION(XTestQueryExtension);
  ZORVIK_XTEST_FUNCTION(XTestFakeMotionEvent);
  ZORVIK_XTEST_FUNCTION(XTestFakeKeyEvent);
  ZORVIK_XTEST_FUNCTION(XTestFakeButtonEvent);
#undef ZORVIK_XTEST_FUNCTION
};

// The shared-memory image calls. The table is first touched when a shared-memory grab is asked
// for, so a plain grab does not need libXext.
struct XextLibrary {
#define ZORVIK_XEXT_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBXEXT_SONAME, #name))
  ZORVIK_XEXT_FUNCTION(XShmQueryExtension);
  ZORVIK_XEXT_FUNCTION(XShmCreateImage);
  ZORVIK_XEXT_FUNCTION(XShmAttach);
  ZORVIK_XEXT_FUNCTION(XShmDetach);
  ZORVIK_XEXT_FUNCTION(XShmGetImage);
#undef ZORVIK_XEXT_FUNCTION
};

// Built on the first call and kept; the language makes that first construction happen once even
// when several threads arrive together.
const XextLibrary& xext() {
  static const XextLibrary table;
  return table;
}

const Xlib& xlib() {
  static const Xlib table;
  return table;
}

const XTestLibrary& xtest() {
  static const XTestLibrary table;
  return table;
}

// The at most 64 KiB of a property text this module reads.
constexpr long kMaxPropertyLongs = 16384;

// The connection the calling thread is working on, and the first X error the server answered
// on it during the current call.
struct ThreadCall {
  // Null outside a call, so the handlers then pass everything on to the previous ones.
  Display* display = nullptr;
  std::optional<std::string> error;
  // The sequence number of the request that failed.
  unsigned long error_serial = 0;
};
// Xlib runs its handlers on the thread that is using the connection, so a record for each thread
// keeps calls on different connections apart.
thread_local ThreadCall tl_x11_call;

// Opening and closing connections and setting the handlers touch Xlib's process-wide state,
// which is not locked without XInitThreads: one at a time.
std::mutex& xlib_global_mutex() {
  // Deliberately not destroyed, so a connection closed during the program's static destruction
  // still finds a live mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The handlers that were in place before ours: every connection but ours still reaches them.
std::atomic<XErrorHandler> g_previous_error_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

// Receives the X errors of the whole process. One on the calling thread's current connection is
// recorded, where Xlib's default handler would end the process. Only the first is kept with its
// serial, because sync_input counts the accepted events from the first failure.
int keep_x_error(Display* display, XErrorEvent* event) {
  if (display != nullptr && display == tl_x11_call.display) {
    if (!tl_x11_call.error) {
      char text[256] = {};
      xlib().XGetErrorText(display, event->error_code, text, sizeof text);
      // With no text for the code the number stands in, so the recorded error is not an empty
      // string.
      tl_x11_call.error = text[0] != '\0' ? std::string(text) : "X error " + std::to_string(event->error_code);
      tl_x11_call.error_serial = event->serial;
    }
    return 0;
  }
  const XErrorHandler previous = g_previous_error_handler.load();
  return previous != nullptr ? previous(display, event) : 0;
}

// Ours is quiet: the exit handler of the connection records the loss.
int quiet_io_error(Display* display) {
  // Returning is not enough to survive a lost connection: Xlib next calls the connection's exit
  // handler, which open sets to mark_connection_lost.
  if (display != nullptr && display == tl_x11_call.display) return 0;
  const XIOErrorHandler previous = g_previous_io_handler.load();
  return previous != nullptr ? previous(display) : 0;
}

// Puts our handlers in place, keeping whatever replaced them since as the one to pass on to.
// Called under the global mutex at every open, so a toolkit that set its own handlers after
// ours does not leave our connections to a handler that ends the process.
void install_x11_handlers() {
  const XErrorHandler previous_error = xlib().XSetErrorHandler(&keep_x_error);
  // At a second open the handler found is our own; stored as the previous one, it would call
  // itself without end for other connections.
  if (previous_error != &keep_x_error) g_previous_error_handler.store(previous_error);
  const XIOErrorHandler previous_io = xlib().XSetIOErrorHandler(&quiet_io_error);
  if (previous_io != &quiet_io_error) g_previous_io_handler.store(previous_io);
}

std::string display_quoted(const std::string& text) { return "\"" + text + "\""; }

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two bytes hold the eight bits: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Held on the heap, so its address stays the same when the X11Connection is moved; Xlib keeps that
// address for mark_connection_lost.
struct X11Connection::State {
  Display* display = nullptr;
  std::string name;
  // Set by the exit handler and not cleared again: from then on every scope on this connection
  // reports the loss.
  bool lost = false;
  bool synthetic_input_checked = false;
  // The first X error answered to a queued request, kept until the next sync, with its request's
  // sequence number.
  std::optional<std::string> queued_error;
  unsigned long queued_error_serial = 0;
  // The sequence numbers of the input events queued since the last sync.
  std::vector<unsigned long> queued_input;
  // Whether the root's structure events reach this connection (a ping's answer comes that way),
  // and the stamps of the answers read so far and not yet asked for.
  bool hears_pongs = false;
  std::vector<std::uint32_t> pongs;
};

namespace {

// Takes the place of Xlib's default exit handler, which would end the process; by returning it
// lets the interrupted call come back to its caller.
void mark_connection_lost(Display*, void* state) { static_cast<X11Connection::State*>(state)->lost = true; }

}  // namespace

namespace {

// The span of one call on the connection: X errors on it are routed to the call, and a server
// that went away is an error of the call, not a SIGPIPE that ends the process.
class X11CallScope {
 public:
  // The thread's earlier record is set aside and put back at the end, so a scope opened inside
  // another neither inherits its errors nor overwrites them.
  explicit X11CallScope(X11Connection::State& state) : state_(state), outer_(std::exchange(tl_x11_call, {})) {
    tl_x11_call.display = state.display;
  }
  // An error nobody asked about goes with the scope, except where keep_queued_error has moved it
  // to the State first.
  ~X11CallScope() { tl_x11_call = std::move(outer_); }
  X11CallScope(const X11CallScope&) = delete;
  X11CallScope& operator=(const X11CallScope&) = delete;

  // What went wrong so far: the connection broke, or the server answered with an error.
  std::optional<X11Failure> failure() const {
    // The loss comes first: once the connection is broken, an X error recorded earlier no longer
    // explains the outcome.
    if (state_.lost)
      return X11Failure{X11Failure::Kind::connection_lost,
                        "the connection to the X display " + display_quoted(state_.name) + " was lost"};
    if (tl_x11_call.error) return X11Failure{X11Failure::Kind::request_failed, *tl_x11_call.error};
    return std::nullopt;
  }
  // For a call that failed by its return value: the recorded cause is preferred, and `text` serves
  // when Xlib gave none.
  X11Failure failure_or(std::string text) const {
    if (auto known = failure()) return *known;
    return X11Failure{X11Failure::Kind::request_failed, std::move(text)};
  }

 private:
  internal::SigpipeGuard no_sigpipe_;
  X11Connection::State& state_;
  ThreadCall outer_;
};

// One property's value: its type, its item size and the items' bytes (32-bit items as the
// longs Xlib gives them).
struct PropertyValue {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  // False when the property was longer than the part asked for, so the bytes are only its
  // beginning.
  bool complete = true;
  std::string bytes;
};

// Tells three outcomes apart: an error, an absent property (nullopt) and a value. A property of a
// type other than `wanted` is a value with no items, so callers check the format and the count.
X11Result<std::optional<PropertyValue>> read_property(X11Connection::State& state, X11CallScope& scope, Window window,
                                                      const char* name, Atom wanted, long max_longs) {
  const Xlib& x = xlib();
  const Atom atom = x.XInternAtom(state.display, name, False);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units whatever the format, so a max_longs of 64 reads at most
  // 256 bytes; `after` is what remains unread.
  const int status = x.XGetWindowProperty(state.display, window, atom, 0, max_longs, False, wanted, &type, &format,
                                          &items, &after, &data);
  // Xlib allocated the data, so XFree must release it on each return below; a null pointer is left
  // alone.
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, x.XFree);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  if (status != Success) return std::unexpected(scope.failure_or(std::string("reading ") + name + " failed"));
  if (type == None || data == nullptr) return std::nullopt;
  PropertyValue value;
  value.type = type;
  value.format = format;
  value.items = items;
  value.complete = after == 0;
  // Xlib hands out 32-bit items as longs, which take 8 bytes each on 64-bit Linux: three atoms
  // make 24 bytes, not 12.
  const std::size_t item_size = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  value.bytes.assign(reinterpret_cast<const char*>(data), items * item_size);
  return value;
}

X11Result<std::optional<unsigned long>> read_cardinal(X11Connection::State& state, X11CallScope& scope, Window window,
                                                      const char* name, Atom type) {
  auto value = ZORVIK_TRY(read_property(state, scope, window, name, type, 1));
  // Covers a property stored under another type too, which comes back with no items.
  if (!value || value->format != 32 || value->items < 1) return std::nullopt;
  unsigned long item = 0;
  std::copy_n(value->bytes.data(), sizeof item, reinterpret_cast<char*>(&item));
  return item;
}

}  // namespace

X11Connection::X11Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Connection::X11Connection(X11Connection&& other) noexcept = default;

// A moved-from connection has no state and closes nothing. The scope is needed because
// XCloseDisplay still talks to the server and can meet errors or a lost connection.
X11Connection::~X11Connection() {
  if (!state_ || state_->display == nullptr) return;
  std::lock_guard lock(xlib_global_mutex());
  X11CallScope scope(*state_);
  xlib().XCloseDisplay(state_->display);
}

X11Result<X11Connection> X11Connection::open() {
  // Asked before DISPLAY, which a Wayland session commonly sets as well for XWayland.
  if (wayland_session()) {
    return std::unexpected(X11Failure{X11Failure::Kind::no_x11_session,
                                      "desktop control needs an X11 session, and this is a Wayland session"});
  }
  const auto display_name = os_variable(OsVariable::display);
  if (!display_name || display_name->empty()) {
    return std::unexpected(
        X11Failure{X11Failure::Kind::no_x11_session, "desktop control needs an X11 session, and DISPLAY is not set"});
  }
  auto state = std::make_unique<State>();
  state->name = *display_name;
  {
    std::lock_guard lock(xlib_global_mutex());
    install_x11_handlers();
    state->display = xlib().XOpenDisplay(display_name->c_str());
    // Set straight after opening, under the same lock: until then, a connection that breaks would
    // go to Xlib's own exit handler.
    if (state->display != nullptr) xlib().XSetIOErrorExitHandler(state->display, &mark_connection_lost, state.get());
  }
  if (state->display == nullptr) {
    return std::unexpected(
        X11Failure{X11Failure::Kind::no_x11_session, "desktop control needs an X11 session, and the X display " +
                                                         display_quoted(*display_name) + " cannot be opened"});
  }
  return X11Connection(std::move(state));
}

// Trusts the window manager's _NET_ACTIVE_WINDOW first and falls back to the input focus. 0 means
// that no window is active.
X11Result<std::uint64_t> X11Connection::active_window() {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  const Window root = x.XDefaultRootWindow(state_->display);
  auto active = ZORVIK_TRY(read_cardinal(*state_, scope, root, "_NET_ACTIVE_WINDOW", XA_WINDOW));
  if (active && *active != None) return static_cast<std::uint64_t>(*active);

  Window focus = None;
  int revert = 0;
  x.XGetInputFocus(state_->display, &focus, &revert);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  // None and PointerRoot are special focus values, not windows, and must not reach XQueryTree.
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  // Up to the child of the root: the window the focus belongs to as a whole.
  for (int depth = 0; depth < 64; ++depth) {
    Window tree_root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    // The children are not used, but Xlib allocates the list with each answer, so it is freed in
    // each round.
    const Status status = x.XQueryTree(state_->display, focus, &tree_root, &parent, &children, &count);
    if (children != nullptr) x.XFree(children);
    if (auto failed = scope.failure()) return std::unexpected(*failed);
    if (status == 0) return std::unexpected(scope.failure_or("the focus window's parent cannot be read"));
    // A focus on a text field inside a top-level window takes two rounds: the field's parent is
    // the window, the window's parent is the root, and the window is returned.
    if (parent == root || parent == None) return static_cast<std::uint64_t>(focus);
    focus = parent;
  }
  return std::unexpected(X11Failure{X11Failure::Kind::request_failed, "the focus window is nested too deep"});
}

// Asks an EWMH window manager to activate the window, or raises and focuses it directly when none
// is running. With a manager, success means that the request went out, not that the window is
// active already.
X11Result<void> X11Connection::activate_window(std::uint64_t window) {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  const Window root = x.XDefaultRootWindow(d);
  const Window id = static_cast<Window>(window);
  // A manager that follows EWMH keeps this property on the root, so its absence selects the direct
  // way.
  auto manager = ZORVIK_TRY(read_cardinal(*state_, scope, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW));
  if (manager && *manager != None) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = x.XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked by a pager: the owner's own choice, never refused as stealing
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root with the substructure masks because that is where the window
    // manager listens; the window itself is named inside the event.
    x.XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    x.XRaiseWindow(d, id);
    x.XSetInputFocus(d, id, RevertToPointerRoot, CurrentTime);
  }
  // Neither way has a reply, so without the round trip an error for a vanished window would arrive
  // after this scope had ended.
  x.XSync(d, False);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  return {};
}

// The number is what the client stored on its own window and counts on the client's machine, which
// client_machine names. One that does not fit 32 bits is treated as absent.
X11Result<std::optional<std::uint32_t>> X11Connection::window_pid(std::uint64_t window) {
  X11CallScope scope(*state_);
  auto pid = ZORVIK_TRY(read_cardinal(*state_, scope, static_cast<Window>(window), "_NET_WM_PID", XA_CARDINAL));
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

X11Result<std::optional<std::string>> X11Connection::client_machine(std::uint64_t window) {
  X11CallScope scope(*state_);
  auto value =
      ZORVIK_TRY(read_property(*state_, scope, static_cast<Window>(window), "WM_CLIENT_MACHINE", AnyPropertyType, 64));
  if (!value || value->format != 8) return std::nullopt;
  return std::move(value->bytes);
}

// Prefers the EWMH title and falls back to the older WM_NAME when that is missing or not made of
// bytes. The flag beside the text tells whether it was cut at the read limit.
X11Result<std::optional<X11Text>> X11Connection::window_title(std::uint64_t window) {
  X11CallScope scope(*state_);
  const Window id = static_cast<Window>(window);
  auto net_name = ZORVIK_TRY(read_property(*state_, scope, id, "_NET_WM_NAME", AnyPropertyType, kMaxPropertyLongs));
  if (net_name && net_name->format == 8) return X11Text{std::move(net_name->bytes), net_name->complete};
  auto name = ZORVIK_TRY(read_property(*state_, scope, id, "WM_NAME", AnyPropertyType, kMaxPropertyLongs));
  if (!name || name->format != 8) return std::nullopt;
  // STRING is Latin-1; UTF8_STRING and the rest pass as they are (a compound text that is not
  // plain ASCII then fails the caller's UTF-8 check).
  if (name->type == XA_STRING) return X11Text{latin1_to_utf8(name->bytes), name->complete};
  return X11Text{std::move(name->bytes), name->complete};
}

X11Result<X11Point> X11Connection::pointer_position() {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  const Window root = x.XDefaultRootWindow(state_->display);
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  // False only says the pointer is on another screen; the root coordinates stand either way.
  x.XQueryPointer(state_->display, root, &root_return, &child, &root_x, &root_y, &window_x, &window_y, &mask);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  // The root is filled in by any answer, on whichever screen the pointer is, so None here means
  // that no answer came.
  if (root_return == None) return std::unexpected(scope.failure_or("the pointer's position cannot be read"));
  return X11Point{root_x, root_y};
}

// Measures the default screen's root window, the same one that grab_screen captures.
X11Result<X11Size> X11Connection::screen_size() {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Window root_return = None;
  int left = 0, top = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  const Status status = x.XGetGeometry(state_->display, x.XDefaultRootWindow(state_->display), &root_return, &left,
                                       &top, &width, &height, &border, &depth);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  if (status == 0) return std::unexpected(scope.failure_or("the root window's size cannot be read"));
  return X11Size{width, height};
}

X11Result<void> X11Connection::move_pointer(X11Point to) {
  // Runs and ends its own scope before this one opens, so its failures are returned and not mixed
  // with the motion's.
  ZORVIK_TRY(require_synthetic_input());
  X11CallScope scope(*state_);
  // The protocol carries 16-bit coordinates.
  const int x = std::clamp(to.x, -32768, 32767);
  // Without the clamp a coordinate would wrap in 16 bits: 40000 would become -25536 instead of
  // stopping at 32767.
  const int y = std::clamp(to.y, -32768, 32767);
  // -1: the screen the pointer is on.
  xtest().XTestFakeMotionEvent(state_->display, -1, x, y, CurrentTime);
  xlib().XSync(state_->display, False);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  return {};
}

// The keysyms lie in one flat table, a row for each keycode: with min_keycode 8 and per_keycode 7,
// keycode 10 starts at 2 * 7 = 14 and covers entries 14 to 20. A keycode outside the map, or a row
// the table does not fully hold, gives an empty span.
std::span<const std::uint32_t> X11KeyboardMap::row(int keycode) const {
  if (keycode < min_keycode || keycode > max_keycode || per_keycode <= 0) return {};
  const auto start = static_cast<std::size_t>(keycode - min_keycode) * static_cast<std::size_t>(per_keycode);
  if (start + static_cast<std::size_t>(per_keycode) > keysyms.size()) return {};
  return std::span(keysyms).subspan(start, static_cast<std::size_t>(per_keycode));
}

X11Result<void> X11Connection::require_synthetic_input() {
  if (state_->synthetic_input_checked) return {};
  X11CallScope scope(*state_);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const Bool present = xtest().XTestQueryExtension(state_->display, &event_base, &error_base, &major, &minor);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  if (!present) {
    return std::unexpected(
        X11Failure{X11Failure::Kind::no_synthetic_input,
                   "the X display " + display_quoted(state_->name) + " does not offer the XTEST extension"});
  }
  // Only success is remembered; after a failure the next call asks the server again.
  state_->synthetic_input_checked = true;
  return {};
}

X11Result<X11KeyboardMap> X11Connection::keyboard_map() {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  X11KeyboardMap map;
  x.XDisplayKeycodes(state_->display, &map.min_keycode, &map.max_keycode);
  // Both ends count: keycodes 8 to 255 make 248 rows.
  const int count = map.max_keycode - map.min_keycode + 1;
  if (count <= 0) return std::unexpected(scope.failure_or("the keyboard map has no keycodes"));
  int per_keycode = 0;
  KeySym* syms = x.XGetKeyboardMapping(state_->display, static_cast<KeyCode>(map.min_keycode), count, &per_keycode);
  std::unique_ptr<KeySym, int (*)(void*)> owned(syms, x.XFree);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  if (syms == nullptr || per_keycode <= 0) return std::unexpected(scope.failure_or("the keyboard map cannot be read"));
  map.per_keycode = per_keycode;
  // Copied out of Xlib's memory, which is freed on return. Keysyms fit in 32 bits although Xlib
  // holds each in a long.
  map.keysyms.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(per_keycode));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) * static_cast<std::size_t>(per_keycode); ++i)
    map.keysyms.push_back(static_cast<std::uint32_t>(syms[i]));
  return map;
}

namespace {

// An error the server answered while requests were only being queued belongs to the next sync.
void keep_queued_error(X11Connection::State& state) {
  // The first error wins and a later one is dropped, because sync_input needs the earliest failing
  // serial to tell which events went through.
  if (tl_x11_call.error && !state.queued_error) {
    state.queued_error = std::move(tl_x11_call.error);
    state.queued_error_serial = tl_x11_call.error_serial;
  }
  // Cleared in either case, so the call that only queued does not report it as its own.
  tl_x11_call.error.reset();
}

}  // namespace

// Gives each listed keycode one keysym, or none when the keysym is 0. Nothing is returned: a
// refusal by the server is kept for sync_input. Keycodes in ascending order let the core path
// below join neighbours into one request.
void X11Connection::queue_keycode_mapping(std::span<const std::pair<int, std::uint32_t>> changes, int per_keycode) {
  if (changes.empty()) return;
  X11CallScope scope(*state_);
  const Xlib& x = xlib();
  Display* d = state_->display;
  const auto [low, high] = std::ranges::minmax(changes | std::views::keys);
  // Through the keyboard extension: one request for the whole span, whose other keys are sent
  // back exactly as the server holds them (their types and groups too, which a core request
  // would derive again from their core rows and change).
  if (XkbDescPtr xkb = x.XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      xkb != nullptr && xkb->map != nullptr && low >= xkb->min_key_code && high <= xkb->max_key_code) {
    // Reached only when the fetched map covers all the changed keycodes; otherwise the core
    // requests further down do the work.
    bool complete = true;
    for (const auto& [keycode, keysym] : changes) {
      // Makes room in the local copy and returns where the key's keysyms now lie. The resize may
      // move the array, so the pointer is used before the next round. Null is a failure only when
      // room was asked for.
      KeySym* syms = x.XkbResizeKeySyms(xkb, keycode, keysym != 0 ? 1 : 0);
      if (keysym != 0 && syms == nullptr) {
        complete = false;
        break;
      }
      XkbSymMapRec& key = xkb->map->key_sym_map[keycode];
      // One level and one group: a Shift held by the user, or another group chosen, types the
      // same keysym.
      key.kt_index[0] = XkbOneLevelIndex;
      // With no group the key has no symbols at all; with one, any other group the user has chosen
      // wraps back into it.
      key.group_info = static_cast<unsigned char>(XkbSetGroupInfo(keysym != 0 ? 1 : 0, XkbWrapIntoRange, 0));
      key.width = keysym != 0 ? 1 : 0;
      if (keysym != 0) syms[0] = keysym;
    }
    XkbMapChangesRec span{};
    // The span runs from the lowest to the highest change: keycodes 200 and 203 give a first key
    // of 200 and a count of 4, so 201 and 202 are sent along.
    span.changed = XkbKeySymsMask;
    span.first_key_sym = static_cast<KeyCode>(low);
    span.num_key_syms = static_cast<unsigned char>(high - low + 1);
    // True says only that the request was written out; the server's verdict comes with a later
    // sync. An incomplete local map is not sent, and the core path takes over.
    const bool sent = complete && x.XkbChangeMap(d, xkb, &span) != False;
    x.XkbFreeKeyboard(xkb, 0, True);
    if (sent) {
      keep_queued_error(*state_);
      return;
    }
  } else if (xkb != nullptr) {
    x.XkbFreeKeyboard(xkb, 0, True);
  }
  // Without the extension, one core request for each run of neighbouring keycodes, both levels.
  const std::size_t width = static_cast<std::size_t>(std::max(per_keycode, 1));
  std::vector<KeySym> keysyms;
  for (std::size_t i = 0; i < changes.size();) {
    keysyms.clear();
    const int first = changes[i].first;
    int count = 0;
    // Gathers a run of consecutive keycodes: changes to 200, 201 and 205 become one request for
    // two keys from 200 and another for 205 alone.
    while (i < changes.size() && changes[i].first == first + count) {
      // The first two levels get the same keysym so that Shift does not change it: a width of 4
      // gives the keysym twice, then NoSymbol twice.
      for (std::size_t level = 0; level < width; ++level) keysyms.push_back(level < 2 ? changes[i].second : NoSymbol);
      ++count;
      ++i;
    }
    x.XChangeKeyboardMapping(d, first, static_cast<int>(width), keysyms.data(), count);
  }
  keep_queued_error(*state_);
}

// Queues the events in order without waiting for the server. XTEST is not checked for here, as
// require_synthetic_input does that; refusals are learnt from sync_input.
void X11Connection::queue_input(std::span<const X11InputEvent> events) {
  const Xlib& x = xlib();
  const XTestLibrary& t = xtest();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  for (const X11InputEvent& event : events) {
    // Taken before the call, this is the serial that the event's own request will carry, which
    // lets a later error be matched to the event.
    state_->queued_input.push_back(x.XNextRequest(d));
    switch (event.kind) {
      case X11InputEvent::Kind::key:
        // The last argument of the XTEST calls is a delay, and CurrentTime is 0, so the server
        // acts without waiting.
        t.XTestFakeKeyEvent(d, event.code, event.press ? True : False, CurrentTime);
        break;
      case X11InputEvent::Kind::button:
        t.XTestFakeButtonEvent(d, event.code, event.press ? True : False, CurrentTime);
        break;
      case X11InputEvent::Kind::motion:
        // -1: the screen the pointer is on.
        t.XTestFakeMotionEvent(d, -1, std::clamp(event.to.x, -32768, 32767), std::clamp(event.to.y, -32768, 32767),
                               CurrentTime);
        break;
    }
  }
  keep_queued_error(*state_);
}

// Ends a batch: waits until the server has handled what was queued, reports how many input events
// were taken and starts the next batch empty. A key mapping queued before the events belongs to
// the same batch.
X11InputReport X11Connection::sync_input() {
  X11InputReport report;
  {
    X11CallScope scope(*state_);
    xlib().XSync(state_->display, False);
    keep_queued_error(*state_);
    report.queued = state_->queued_input.size();
    report.accepted = report.queued;
    // After a loss nobody can tell which events arrived, so none is counted as accepted.
    if (state_->lost) {
      report.failure = scope.failure();
      report.accepted = 0;
    } else if (state_->queued_error) {
      // The events queued before the failing request were taken.
      const unsigned long failed_at = state_->queued_error_serial;
      // With events at serials 101 to 104 and an error at 103, two are accepted. If a mapping
      // request at 100 failed, none is, since the events relied on it.
      report.accepted =
          static_cast<std::size_t>(std::count_if(state_->queued_input.begin(), state_->queued_input.end(),
                                                 [failed_at](unsigned long serial) { return serial < failed_at; }));
      report.failure = X11Failure{X11Failure::Kind::request_failed, *state_->queued_error};
    }
  }
  // Both are emptied on failure too, or the next report would count old events and repeat an old
  // error.
  state_->queued_input.clear();
  state_->queued_error.reset();
  return report;
}

namespace {

// Whether the window's WM_PROTOCOLS lists the atom.
X11Result<bool> lists_protocol(X11Connection::State& state, X11CallScope& scope, Window window, Atom protocol) {
  // Reads at most 64 atoms, as each takes one 32-bit unit. They come back as longs, so the loop
  // steps by sizeof(long).
  auto value = ZORVIK_TRY(read_property(state, scope, window, "WM_PROTOCOLS", XA_ATOM, 64));
  if (!value || value->format != 32) return false;
  for (unsigned long i = 0; i < value->items; ++i) {
    long atom = 0;
    std::memcpy(&atom, value->bytes.data() + i * sizeof(long), sizeof(long));
    if (static_cast<Atom>(atom) == protocol) return true;
  }
  return false;
}

}  // namespace

// Climbs from the focused window towards the root and returns the first one that lists
// _NET_WM_PING, since the focus often sits on an inner window while the protocols are set on the
// top-level one. nullopt means that nothing on the way can be pinged.
X11Result<std::optional<std::uint64_t>> X11Connection::focus_ping_window() {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  const Window root = x.XDefaultRootWindow(d);
  const Atom ping = x.XInternAtom(d, "_NET_WM_PING", False);
  Window window = None;
  int revert = 0;
  x.XGetInputFocus(d, &window, &revert);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  for (int depth = 0; depth < 64 && window != None && window != PointerRoot && window != root; ++depth) {
    if (ZORVIK_TRY(lists_protocol(*state_, scope, window, ping))) return static_cast<std::uint64_t>(window);
    Window tree_root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    const Status status = x.XQueryTree(d, window, &tree_root, &parent, &children, &count);
    if (children != nullptr) x.XFree(children);
    if (auto failed = scope.failure()) return std::unexpected(*failed);
    if (status == 0) return std::unexpected(scope.failure_or("the focus window's parent cannot be read"));
    // The climb ends at the root or at None, or after 64 levels.
    window = parent;
  }
  return std::nullopt;
}

// Sends the ping and returns without waiting; wait_for_pong collects the answer. The client sends
// the stamp back, so pings that overlap need different stamps to be told apart.
X11Result<void> X11Connection::send_ping(std::uint64_t window, std::uint32_t stamp) {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  const Window root = x.XDefaultRootWindow(d);
  if (!state_->hears_pongs) {
    // The answer is sent to the root window for the clients that listen to its structure.
    x.XSelectInput(d, root, SubstructureNotifyMask);
    // Selected once for each connection and before the first ping leaves, so a quick answer is not
    // missed.
    state_->hears_pongs = true;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = x.XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.XInternAtom(d, "_NET_WM_PING", False));
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(window);
  // No mask: the event goes to the client that made the window.
  x.XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &event);
  // A flush sends the ping but brings back no error, so one about a window that has gone may
  // surface in wait_for_pong instead.
  x.XFlush(d);
  if (auto failed = scope.failure()) return std::unexpected(*failed);
  return {};
}

// Returns true once the answer with this stamp has been read, and false when the limit runs out.
// Even with a limit of 0 it reads what has already arrived before giving up.
X11Result<bool> X11Connection::wait_for_pong(std::uint32_t stamp, std::chrono::milliseconds limit) {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  const Atom protocols = x.XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = x.XInternAtom(d, "_NET_WM_PING", False);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Empties Xlib's queue before any sleep: poll sees only the socket and would sleep over events
    // already read from it. Other events, which the root selection also brings, are dropped here.
    while (x.XPending(d) > 0) {
      XEvent event{};
      x.XNextEvent(d, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols && event.xclient.format == 32 &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping) {
        // Answers to pings nobody waits for any more (and the window manager's own) are few.
        if (state_->pongs.size() >= 64) state_->pongs.erase(state_->pongs.begin());
        state_->pongs.push_back(static_cast<std::uint32_t>(event.xclient.data.l[1]));
      }
    }
    if (auto failed = scope.failure()) return std::unexpected(*failed);
    // The stamp may have been read during an earlier wait for another one, which is why all
    // answers are kept and searched.
    if (const auto it = std::ranges::find(state_->pongs, stamp); it != state_->pongs.end()) {
      state_->pongs.erase(it);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The time left was rounded down to whole milliseconds, so one is added: with 1.7 ms left poll
    // gets 2, not 1, and does not wake early. Its result is not needed, as the loop looks again in
    // any case.
    pollfd fd{x.XConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
  }
}

namespace {

// The pixels of an image as 8-bit RGB, each channel scaled from its mask.
struct ChannelShift {
  // A mask of 0xF800 gives a shift of 11 and a max of 31; 0xFF0000 gives 16 and 255.
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
};

ChannelShift channel_of(unsigned long mask) {
  ChannelShift channel{mask, 0, 0};
  // With no bit set, the search for the lowest one below would never end; the max of 0 makes
  // channel_value return 0.
  if (mask == 0) return channel;
  while (((mask >> channel.shift) & 1UL) == 0) ++channel.shift;
  channel.max = mask >> channel.shift;
  return channel;
}

std::uint8_t channel_value(unsigned long pixel, const ChannelShift& channel) {
  if (channel.max == 0) return 0;
  const unsigned long value = (pixel & channel.mask) >> channel.shift;
  // Scales to 0-255, rounding to the nearest: with a max of 31, 16 becomes (4080 + 15) / 31 = 132
  // and 31 becomes 255.
  return static_cast<std::uint8_t>(channel.max == 255 ? value : (value * 255 + channel.max / 2) / channel.max);
}

X11Image rgb_of(XImage* image) {
  X11Image out;
  out.width = static_cast<unsigned>(image->width);
  out.height = static_cast<unsigned>(image->height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const ChannelShift red = channel_of(image->red_mask);
  const ChannelShift green = channel_of(image->green_mask);
  const ChannelShift blue = channel_of(image->blue_mask);
  std::uint8_t* to = out.rgb.data();
  // The common layout, four bytes for a pixel and eight bits for each channel, needs no scaling
  // and is read straight from memory; the others go through XGetPixel, which knows the image's
  // format.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && red.max == 255 &&
                      green.max == 255 && blue.max == 255;
  for (int y = 0; y < image->height; ++y) {
    if (direct) {
      // Rows are found by the image's stride, which may include padding beyond width * 4.
      const auto* row =
          reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
      for (int x = 0; x < image->width; ++x) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
        *to++ = static_cast<std::uint8_t>((pixel & red.mask) >> red.shift);
        *to++ = static_cast<std::uint8_t>((pixel & green.mask) >> green.shift);
        *to++ = static_cast<std::uint8_t>((pixel & blue.mask) >> blue.shift);
      }
    } else {
      for (int x = 0; x < image->width; ++x) {
        // XGetPixel, like XDestroyImage below, is a macro that calls through the image's own
        // function pointers, so it needs no entry in the Xlib table.
        const unsigned long pixel = XGetPixel(image, x, y);
        *to++ = channel_value(pixel, red);
        *to++ = channel_value(pixel, green);
        *to++ = channel_value(pixel, blue);
      }
    }
  }
  return out;
}

}  // namespace

// Captures the whole root window as RGB. The shared-memory way falls back to a plain XGetImage
// when any of its steps fails, except when the connection is lost; `used`, if given, tells which
// way served.
X11Result<X11Image> X11Connection::grab_screen(X11Grab way, X11Grab* used) {
  const Xlib& x = xlib();
  X11CallScope scope(*state_);
  Display* d = state_->display;
  const Window root = x.XDefaultRootWindow(d);
  Window root_return = None;
  int left = 0, top = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (x.XGetGeometry(d, root, &root_return, &left, &top, &width, &height, &border, &depth) == 0 || scope.failure())
    return std::unexpected(scope.failure_or("the root window's size cannot be read"));
  XWindowAttributes attributes{};
  if (x.XGetWindowAttributes(d, root, &attributes) == 0 || scope.failure())
    return std::unexpected(scope.failure_or("the root window's visual cannot be read"));

  if (way == X11Grab::shared_memory && xext().XShmQueryExtension(d)) {
    XShmSegmentInfo segment{};
    // Created without pixel memory: the image at first only describes the layout, whose
    // bytes_per_line sets the segment's size.
    XImage* image = xext().XShmCreateImage(d, attributes.visual, depth, ZPixmap, nullptr, &segment, width, height);
    if (image != nullptr) {
      const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
      segment.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      // shmat reports failure as -1 and not null, so a failed shmget is given the same value and
      // one test covers both.
      void* address = segment.shmid >= 0 ? ::shmat(segment.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      std::optional<X11Image> grabbed;
      if (address != reinterpret_cast<void*>(-1)) {
        segment.shmaddr = image->data = static_cast<char*>(address);
        segment.readOnly = False;
        // The return value says only that the request was sent; the sync brings a refusal by the
        // server into this scope before an image is asked for.
        const bool attached = xext().XShmAttach(d, &segment) != 0;
        x.XSync(d, False);
        // Marked for removal at once: it goes when both sides have let go of it.
        ::shmctl(segment.shmid, IPC_RMID, nullptr);
        if (attached && !scope.failure()) {
          // The pixels are copied out here, while the segment is still mapped; after shmdt the
          // image's data would point at nothing.
          if (xext().XShmGetImage(d, root, image, 0, 0, AllPlanes) != 0 && !scope.failure()) grabbed = rgb_of(image);
          xext().XShmDetach(d, &segment);
          x.XSync(d, False);
        }
        ::shmdt(address);
      } else if (segment.shmid >= 0) {
        ::shmctl(segment.shmid, IPC_RMID, nullptr);
      }
      // XDestroyImage would otherwise pass the segment's address to free(), though it did not come
      // from malloc.
      image->data = nullptr;
      XDestroyImage(image);
      // The plain request would fail on the same broken connection, so only other failures go on
      // to it.
      if (state_->lost) return std::unexpected(*scope.failure());
      if (grabbed) {
        if (used != nullptr) *used = X11Grab::shared_memory;
        return std::move(*grabbed);
      }
      // A server that cannot reach this process's memory (a remote display) refuses the
      // segment: the plain request serves.
      tl_x11_call.error.reset();
    }
  }
  // The plain way sends all pixels over the connection, so it also works with a remote display.
  XImage* image = x.XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr || scope.failure()) {
    if (image != nullptr) XDestroyImage(image);
    return std::unexpected(scope.failure_or("the screen's image cannot be read"));
  }
  X11Image out = rgb_of(image);
  XDestroyImage(image);
  if (used != nullptr) *used = X11Grab::plain;
  return out;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, which need not terminate a name it had to cut; the
  // zeroed last byte does. A failure gives an empty string.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace zorvik::platform
