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
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Decodes a PNG image; the error names what was wrong.
Result<void> decode_tray_image(GBytes* png);
// Builds the icon; fails when no notification area is there to show it.
Result<std::unique_ptr<Tray>> build_tray(GBytes* png, TrayOptions options);

}  // namespace zorvik::desktop
