// The least a GTK window with a WebKit view costs: one window showing a one-line page, with the
// same web context, memory-pressure, page and environment settings the desktop application
// gives its own views, and nothing else of ours. bench/idle_memory.sh measures it beside the application
// (`--floor`), so what the application holds above it is what is ours to trim.
// Usage: webkit_floor [--two-windows]
//   --two-windows  also makes a second, hidden window whose view shares the first one's web
//                  process and settings, as the application's overlay does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

// As the application's shell sets them (src/desktop/web_shell.cpp).
constexpr guint kWebProcessMemoryLimitMiB = 200;

WebKitWebContext* assistant_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

GtkWidget* window_with(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 640);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const bool two_windows = argc > 1 && std::strcmp(argv[1], "--two-windows") == 0;
  // The application's environment settings for its web engine (set_web_engine_environment);
  // a value already set stands, as there.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("GDK_GL", "disable", 0);
  setenv("JSC_useJIT", "0", 0);
  setenv("JSC_numberOfGCMarkers", "1", 0);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = assistant_web_context();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = window_with(view);
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>hello</p></body></html>", nullptr);
  if (two_windows) {
    auto* second =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings", settings, nullptr));
    window_with(second);  // never shown, as the overlay stays hidden on a first start
    webkit_web_view_load_html(second, "<!doctype html><html><body><p>hello</p></body></html>", nullptr);
  }
  g_object_unref(settings);
  gtk_widget_show(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
