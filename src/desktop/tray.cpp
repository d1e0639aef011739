#include "desktop/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::desktop {

namespace {

// A StatusNotifierItem host listens behind this name on the session bus.
bool status_notifier_watcher_present() {
  // Without a session bus address GLib would try to launch a bus of its own; there is no host then.
  if (!platform::os_variable(platform::OsVariable::session_bus)) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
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
  g_object_unref(bus);
  return owned;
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

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, TrayOptions options)
      : indicator_(indicator), options_(std::make_unique<TrayOptions>(std::move(options))) {}
  ~IndicatorTray() override { g_object_unref(indicator_); }
  TrayOptions* options() { return options_.get(); }
  void set_notice(bool shown) override {
    app_indicator_set_status(indicator_, shown ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_label(indicator_, shown ? "1" : "", "1");
  }

 private:
  AppIndicator* indicator_;
  std::unique_ptr<TrayOptions> options_;
};

void on_stop_item(GtkMenuItem*, gpointer data) {
  auto* options = static_cast<TrayOptions*>(data);
  if (options->on_stop) options->on_stop();
}

void on_show_item(GtkMenuItem*, gpointer data) {
  auto* options = static_cast<TrayOptions*>(data);
  if (options->on_event)
    options->on_event(app::TrayEvent{app::TrayEventKind::click, app::TrayButton::left, app::TrayButtonState::up});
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
  if (!status_notifier_watcher_present() && !xembed_tray_present())
    return fail(tool_error_new("unavailable",
                               "no notification area (no StatusNotifierWatcher on the session bus and no system tray "
                               "on the display)"));
  // The indicator takes its icon from a file: keep it in a private runtime folder.
  const std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "zorvik-studio";
  (void)platform::create_private_directories(folder);
  const auto icon = folder / (options.id + ".png");
  {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
    std::ofstream out(icon, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) return fail(tool_error_io_text("could not write the tray image to " + icon.string()));
  }
  AppIndicator* indicator = app_indicator_new_with_path(options.id.c_str(), options.id.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!indicator) return fail(tool_error_new("unavailable", "the tray indicator could not be created"));
  auto tray = std::make_unique<IndicatorTray>(indicator, std::move(options));
  app_indicator_set_title(indicator, tray->options()->tooltip.c_str());
  // The notice shows the same icon, marked, where the host shows attention.
  app_indicator_set_attention_icon_full(indicator, tray->options()->id.c_str(), tray->options()->tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label(tray->options()->show_item_text.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(on_show_item), tray->options());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  if (!tray->options()->stop_item_text.empty()) {
    GtkWidget* stop = gtk_menu_item_new_with_label(tray->options()->stop_item_text.c_str());
    g_signal_connect(stop, "activate", G_CALLBACK(on_stop_item), tray->options());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), stop);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace zorvik::desktop
