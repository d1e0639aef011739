#include "desktop/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "base/crypto.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"
#include "platform/whole_files.h"

namespace zorvik::desktop {

namespace {

// The session bus, when a StatusNotifierItem host listens behind its name there. The connection
// is the process's shared one, and the tray keeps it: the indicator then registers through the
// same connection instead of dropping it and connecting again, which a busy bus can refuse.
GDBusConnection* bus_with_status_notifier_watcher() {
  // Without a session bus address GLib would try to launch a bus of its own; there is no host then.
  if (!platform::os_variable(platform::OsVariable::session_bus)) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return nullptr;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (owned) return bus;
  g_object_unref(bus);
  return nullptr;
}

// The older XEmbed system tray, which the indicator falls back to.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Atom selection = XInternAtom(xdisplay, name.c_str(), False);
  return XGetSelectionOwner(xdisplay, selection) != None;
}

// The indicator's stand-in icon (when no notification host is on the bus, or the host went away)
// looks its theme folder up in the toolkit's icon search path with a loop that runs past the end
// of that list when the folder is not in it, and crashes or not depending on the memory after
// the list; it then appends the folder. Appending it first, as the indicator would, keeps its
// lookup inside the list.
void tray_folder_in_icon_search_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool known = false;
  for (gint i = 0; i < count && !known; ++i) known = g_strcmp0(paths[i], folder.c_str()) == 0;
  g_strfreev(paths);
  if (!known) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

void indicator_set_theme_folder(AppIndicator* indicator, const std::string& folder) {
  tray_folder_in_icon_search_path(folder);
  app_indicator_set_icon_theme_path(indicator, folder.c_str());
}

void on_stop_item(GtkMenuItem*, gpointer data) {
  auto* options = static_cast<TrayOptions*>(data);
  if (options->on_stop) options->on_stop();
}

void on_show_item(GtkMenuItem*, gpointer data) {
  auto* options = static_cast<TrayOptions*>(data);
  if (options->on_event)
    options->on_event(app::TrayEvent{app::TrayEventKind::click, app::TrayButton::left, app::TrayButtonState::up});
}

std::uint64_t tray_icon_serial = 0;
// Names icon files of this run apart from those a run before it left.
const std::string& tray_run_mark() {
  static const std::string mark = random_hex(4);
  return mark;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, GDBusConnection* bus, TrayOptions options, platform::FileHandle folder,
                std::filesystem::path folder_path)
      : indicator_(indicator),
        bus_(bus),
        options_(std::make_unique<TrayOptions>(std::move(options))),
        folder_(std::make_shared<platform::FileHandle>(std::move(folder))),
        folder_path_(std::move(folder_path)) {}
  ~IndicatorTray() override {
    remove_icon_file();
    g_object_unref(indicator_);
    if (bus_) g_object_unref(bus_);
  }
  TrayOptions* options() { return options_.get(); }

  void set_notice(bool shown) override {
    if (withdrawn_) return;
    app_indicator_set_status(indicator_, shown ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_label(indicator_, shown ? "1" : "", "1");
  }

  Result<void> set_icon_png(std::string_view png) override {
    // The host caches icons by name: every icon gets a new one, in a file made for it alone.
    std::string name;
    bool written = false;
    for (int attempt = 0; attempt < 100 && !written; ++attempt) {
      name = "zorvik-tray-" + tray_run_mark() + "-" + std::to_string(++tray_icon_serial);
      auto made = platform::write_new_private_file(*folder_, name + ".png", png);
      if (made) {
        written = true;
      } else if (made.error() != std::errc::file_exists) {
        return fail(tool_error_io_text("could not write the tray image to " + (folder_path_ / name).string() +
                                       ".png: " + made.error().message()));
      }
    }
    if (!written) return fail(tool_error_io_text("could not find a free name for the tray image"));
    indicator_set_theme_folder(indicator_, folder_path_.string());
    app_indicator_set_icon_full(indicator_, name.c_str(), options_->tooltip.c_str());
    app_indicator_set_attention_icon_full(indicator_, name.c_str(), options_->tooltip.c_str());
    remove_icon_file();
    icon_name_ = name;
    icon_folder_ = folder_;
    return {};
  }

  void set_icon_folder(platform::FileHandle folder, std::filesystem::path path) override {
    folder_ = std::make_shared<platform::FileHandle>(std::move(folder));
    folder_path_ = std::move(path);
  }

  void set_icon_theme_path(const std::string& path) override { indicator_set_theme_folder(indicator_, path); }

  void set_menu(GtkWidget* page_menu) override {
    GtkWidget* menu = page_menu ? page_menu : gtk_menu_new();
    if (page_menu) g_object_ref(menu);
    const bool builtin = !options_->show_item_text.empty();
    if (builtin && page_menu) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      if (children) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      g_list_free(children);
    }
    // The built-in items stay under whatever a page puts in: the overlay and the emergency stop
    // are always a click away.
    if (builtin) {
      GtkWidget* item = gtk_menu_item_new_with_label(options_->show_item_text.c_str());
      g_signal_connect(item, "activate", G_CALLBACK(on_show_item), options_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    if (!options_->stop_item_text.empty()) {
      GtkWidget* stop = gtk_menu_item_new_with_label(options_->stop_item_text.c_str());
      g_signal_connect(stop, "activate", G_CALLBACK(on_stop_item), options_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), stop);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (page_menu) g_object_unref(menu);
  }

  void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  void set_label(const std::string& text) override { app_indicator_set_label(indicator_, text.c_str(), ""); }

  void set_visible(bool visible) override {
    if (withdrawn_) return;
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  void withdraw() override {
    withdrawn_ = true;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  }

 private:
  void remove_icon_file() {
    if (!icon_name_.empty() && icon_folder_) (void)platform::remove_file_in(*icon_folder_, icon_name_ + ".png");
    icon_name_.clear();
  }

  AppIndicator* indicator_;
  GDBusConnection* bus_;  // held for the indicator, or null when only the older tray is there
  std::unique_ptr<TrayOptions> options_;
  std::shared_ptr<platform::FileHandle> folder_;  // where new icon files go
  std::filesystem::path folder_path_;
  std::string icon_name_;  // of the file last written, in the folder it was written to
  std::shared_ptr<platform::FileHandle> icon_folder_;
  bool withdrawn_ = false;
};

// The private runtime folder the icons go to unless a page names another.
Result<std::pair<platform::FileHandle, std::filesystem::path>> tray_default_icon_folder() {
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "zorvik-studio";
  (void)platform::create_private_directories(folder);
  auto handle = platform::open_directory(folder);
  if (!handle)
    return fail(tool_error_io_text("could not open the tray image folder " + folder.string() + ": " +
                                   handle.error().message()));
  return std::pair{std::move(*handle), folder};
}

Result<std::unique_ptr<IndicatorTray>> tray_make_indicator(GBytes* png, TrayOptions options) {
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(bus_with_status_notifier_watcher(), &g_object_unref);
  if (!bus && !xembed_tray_present())
    return fail(tool_error_new("unavailable",
                               "no notification area (no StatusNotifierWatcher on the session bus and no system tray "
                               "on the display)"));
  auto [folder, folder_path] = ZORVIK_TRY(tray_default_icon_folder());
  tray_folder_in_icon_search_path(folder_path.string());
  AppIndicator* indicator = app_indicator_new_with_path(options.id.c_str(), "image-missing",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_path.c_str());
  if (!indicator) return fail(tool_error_new("unavailable", "the tray indicator could not be created"));
  auto tray =
      std::make_unique<IndicatorTray>(indicator, bus.release(), std::move(options), std::move(folder), folder_path);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
  ZORVIK_TRY(tray->set_icon_png(std::string_view(data, size)));
  app_indicator_set_title(indicator, tray->options()->tooltip.c_str());
  tray->set_menu(nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace

Result<void> decode_tray_image(GBytes* png) {
  GError* error = nullptr;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(png);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message = error ? error->message : "the image does not decode";
    if (error) g_error_free(error);
    return fail(tool_error_new("invalid_image", message));
  }
  g_object_unref(pixbuf);
  return {};
}

Result<std::unique_ptr<Tray>> build_tray(GBytes* png, TrayOptions options) {
  auto tray = ZORVIK_TRY(tray_make_indicator(png, std::move(options)));
  return std::unique_ptr<Tray>(std::move(tray));
}

Result<std::unique_ptr<Tray>> build_page_tray(GBytes* png, const std::string& id) {
  TrayOptions options;
  options.id = id;
  auto tray = ZORVIK_TRY(tray_make_indicator(png, std::move(options)));
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace zorvik::desktop
