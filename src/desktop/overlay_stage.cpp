#include "desktop/overlay_stage.h"

#include <chrono>
#include <future>
#include <thread>

#include "app/app_windows.h"
#include "base/diagnostic.h"
#include "core/foundation/desktop_stage.h"
#include "desktop/main_thread.h"
#include "platform/system.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop {

namespace {

// How long a tool waits for the overlay to hide and the owner's window to come to the front;
// past it the tool's own probe of the window in front decides.
constexpr auto kStepAsideLimit = std::chrono::seconds(2);
constexpr auto kFrontPoll = std::chrono::milliseconds(10);

// The window in front as the X server names it, unless it is this process's own.
std::optional<std::uint64_t> foreign_front_window() {
  auto x11 = platform::X11Connection::open();
  if (!x11) return std::nullopt;
  auto front = x11->active_window();
  if (!front || *front == 0) return std::nullopt;
  auto pid = x11->window_pid(*front);
  if (pid && *pid && static_cast<std::int64_t>(**pid) == platform::process_id()) return std::nullopt;
  return *front;
}

// Asks for the window to be put in front and waits until it is.
bool bring_to_front(std::uint64_t window) {
  auto x11 = platform::X11Connection::open();
  if (!x11 || !x11->activate_window(window)) return false;
  const auto until = std::chrono::steady_clock::now() + kStepAsideLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto front = x11->active_window(); front && *front == window) return true;
    std::this_thread::sleep_for(kFrontPoll);
  }
  return false;
}

}  // namespace

void OverlayStage::remember_front() {
  const auto front = foreign_front_window();
  bool notice = false;
  {
    std::lock_guard lock(mutex_);
    // What was in front at this summon counts, never what was in front at an earlier one: over
    // the assistant's own window (the setup, a card) or over none, no window is the owner's.
    front_ = front;
    notice = std::exchange(stepped_aside_, false);
  }
  if (notice && tray_) tray_->set_notice(false);
}

std::optional<std::uint64_t> OverlayStage::hide_overlay() {
  auto shell = shell_.lock();
  GtkWindow* overlay = shell ? shell->window_widget(app::kOverlayLabel) : nullptr;
  if (!overlay || !gtk_widget_get_visible(GTK_WIDGET(overlay))) return std::nullopt;
  const bool focused = window_has_focus(overlay);
  std::lock_guard lock(mutex_);
  if (focused && !front_) {
    // Summoned over no window of the owner's: hidden, the overlay would hand the focus to
    // whichever window the window manager picks, one the owner left long ago. It stays in front
    // instead, and the tool finds the assistant's own window there and is refused.
    diagnostic_line("overlay", "the overlay was summoned over no window of the owner's: it stays in front");
    return std::nullopt;
  }
  gtk_widget_hide(GTK_WIDGET(overlay));
  gdk_display_flush(gdk_display_get_default());
  stepped_aside_ = true;
  return focused ? front_ : std::nullopt;
}

void OverlayStage::step_aside() {
  if (on_main_thread()) {
    // The main thread cannot wait for the window manager it serves: the probe decides.
    if (auto front = hide_overlay()) {
      if (auto x11 = platform::X11Connection::open()) (void)x11->activate_window(*front);
    }
    return;
  }
  auto hidden = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
  auto future = hidden->get_future();
  post_to_main([self = shared_from_this(), hidden] { hidden->set_value(self->hide_overlay()); });
  if (future.wait_for(kStepAsideLimit) != std::future_status::ready) {
    diagnostic_line("overlay", "the overlay did not step aside in time; the tool probes the window in front as it is");
    return;
  }
  const auto front = future.get();
  if (front && !bring_to_front(*front))
    diagnostic_line("overlay", "the window that was in front before the overlay did not come back to the front");
}

void OverlayStage::approval_waiting() {
  post_to_main([self = shared_from_this()] {
    auto shell = self->shell_.lock();
    GtkWindow* overlay = shell ? shell->window_widget(app::kOverlayLabel) : nullptr;
    if (!overlay || (gtk_widget_get_visible(GTK_WIDGET(overlay)) && window_has_focus(overlay))) return;
    diagnostic_line("overlay", "a call waits for the owner's approval: the overlay comes forward");
    app::summon_overlay(*shell);
  });
}

void OverlayStage::turn_ended() {
  post_to_main([self = shared_from_this()] {
    auto shell = self->shell_.lock();
    GtkWindow* overlay = shell ? shell->window_widget(app::kOverlayLabel) : nullptr;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->stepped_aside_) return;
    }
    if (!overlay || gtk_widget_get_visible(GTK_WIDGET(overlay))) return;
    diagnostic_line("overlay",
                    "a turn ended while the overlay stood aside: the tray shows a notice until the next summon");
    if (self->tray_) self->tray_->set_notice(true);
  });
}

}  // namespace zorvik::desktop
