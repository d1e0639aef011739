// What the application and its command bodies need of the desktop shell: windows addressed by
// label, named events to the pages and to back-end listeners. The GTK shell implements it; tests
// use a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::foundation {

// One web-view window. Every operation may fail (the window was closed meanwhile, the display
// refused); callers drop those failures.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> close() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
};

using EventListener = std::function<void(const std::string& payload_json)>;

// An event that the back end alone raises (a link from outside, a shortcut, a tray or menu click,
// what the back end tells the pages of its own state): declared beside the code that raises it,
// as `inline const ShellEvent kName{"name"}`, and raised through that constant. Declaring it is
// what refuses it to a page: the constant adds its name to the process's set when the program
// starts, so that an event the shell raises is one a page cannot, with no list kept elsewhere.
// A family (`ShellEvent::Family`) covers every name that starts with its text.
class ShellEvent {
 public:
  enum Kind { One, Family };
  explicit ShellEvent(std::string_view name, Kind kind = One);
  std::string_view name() const { return name_; }
  operator std::string_view() const { return name_; }
  friend bool operator==(const ShellEvent& event, std::string_view name) { return event.name_ == name; }

 private:
  std::string_view name_;
};

// Whether a declared shell event has this name, or a declared family covers it, or it is one of
// the window system's own (named as addresses, "deep-link://new-url").
bool is_shell_event(std::string_view event);

// The application handle: cheap to copy, usable from any thread.
class AppShell {
 public:
  virtual ~AppShell() = default;
  // The window with that label, or none when it was never created or has been closed.
  virtual std::shared_ptr<AppWindow> find_window(std::string_view label) = 0;
  // The window with that label, made again from its configuration when it was closed (the setup's
  // window is closed once the setup is done, and opened again when the owner asks for it); none
  // when no window of that label is configured.
  virtual std::shared_ptr<AppWindow> open_window(std::string_view label) { return find_window(label); }
  // Delivers the event to every page and to every back-end listener of that name. Back-end
  // listeners run within this call.
  virtual Result<void> emit(std::string_view name, std::string payload_json) = 0;
  virtual void listen(std::string name, EventListener listener) = 0;
};

using AppHandle = std::shared_ptr<AppShell>;

}  // namespace zorvik::foundation
