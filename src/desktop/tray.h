// The tray icon on the freedesktop notification area (Ayatana AppIndicator). Hosts show the
// indicator's menu on a left click; its one item stands for the left-button release.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_windows.h"
#include "base/error.h"

namespace zorvik::desktop {

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string show_item_text;
  std::function<void(const app::TrayEvent&)> on_event;
  // The menu's second item, which engages the emergency stop.
  std::string stop_item_text;
  std::function<void()> on_stop;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows or clears the notice that something waits in the hidden overlay. Main thread.
  virtual void set_notice(bool shown) = 0;
};

// Decodes a PNG image; the error names what was wrong.
Result<void> decode_tray_image(GBytes* png);
// Builds the icon; fails when no notification area is there to show it.
Result<std::unique_ptr<Tray>> build_tray(GBytes* png, TrayOptions options);

}  // namespace zorvik::desktop
