// The tray icon on the freedesktop notification area (Ayatana AppIndicator). Hosts show the
// indicator's menu on a left click; its one item stands for the left-button release.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_windows.h"
#include "base/error.h"
#include "platform/file_handle.h"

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

// Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  // Shows or clears the notice that something waits in the hidden overlay.
  virtual void set_notice(bool shown) = 0;
  // A new icon from PNG bytes, written as a new owner-only file in the icon folder.
  virtual Result<void> set_icon_png(std::string_view png) = 0;
  // Where new icon files go from now on: an open folder that only this user can write.
  virtual void set_icon_folder(platform::FileHandle folder, std::filesystem::path path) = 0;
  // Where the host looks the icon's name up.
  virtual void set_icon_theme_path(const std::string& path) = 0;
  // The page's menu (null: none); an icon made with built-in items keeps them below it.
  virtual void set_menu(GtkWidget* menu) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_label(const std::string& text) = 0;
  virtual void set_visible(bool visible) = 0;
  // Takes the icon off the notification area for good: nothing shows it again.
  virtual void withdraw() = 0;
};

// Decodes a PNG image; the error names what was wrong.
Result<void> decode_tray_image(GBytes* png);
// Builds the icon; fails when no notification area is there to show it.
Result<std::unique_ptr<Tray>> build_tray(GBytes* png, TrayOptions options);
// An icon without built-in items or click handler, for a page.
Result<std::unique_ptr<Tray>> build_page_tray(GBytes* png, const std::string& id);

// The icons by id: the application's own, and those pages made.
void register_tray(const std::string& id, Tray* tray);

}  // namespace zorvik::desktop
