// The tray icon on a private display, shown by the tests' notification host and then by the
// indicator's own stand-in once the host has gone: the folders its icons are looked up in are in
// the toolkit's icon search path before the indicator can look for them there, and the icon goes
// on changing after the host is gone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/main_thread.h"
#include "desktop/tray.h"
#include "support/status_notifier_watcher.h"
#include "support/test_support.h"
#include "support/x_session.h"

// Fontconfig keeps what it loaded for the life of the process: in this program, where the
// indicator's stand-in icon has the toolkit lay out text, that is still held at exit, and the leak
// checker of the sanitizer build would count it as this program's.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zorvik::desktop {
namespace {

bool in_icon_search_path(const std::string& folder) {
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  bool found = false;
  for (gint i = 0; i < count; ++i) found = found || folder == paths[i];
  g_strfreev(paths);
  return found;
}

std::string tray_test_png(guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string png(data, size);
  g_free(data);
  return png;
}

// Lets the indicator answer the host and run its own timers for a while.
void run_main_loop_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

TEST(TrayIcon, ItsFoldersAreInTheIconSearchPathAndItChangesAfterTheHostHasGone) {
  test::XvfbDisplay display(640, 480);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  mark_main_thread();
  auto host = std::make_unique<test::StatusNotifierWatcher>();
  const std::string png = tray_test_png(0xc92a2aff);
  GBytes* bytes = g_bytes_new(png.data(), png.size());
  TrayOptions options;
  options.id = "zorvik-tray-icon-test";
  options.tooltip = "Tray icon test";
  auto tray = build_tray(bytes, std::move(options));
  g_bytes_unref(bytes);
  ASSERT_TRUE(tray) << tray.error().message;
  // The indicator registers from this thread's main loop.
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    run_main_loop_for(0.05);
    for (const auto& item : host->items()) shown = shown || host->item_process(item) == ::getpid();
  }
  ASSERT_TRUE(shown) << "the host saw no icon of this process";
  EXPECT_TRUE(in_icon_search_path((std::filesystem::path(g_get_user_runtime_dir()) / "zorvik-studio").string()));
  test::TempDir page_folder;
  (*tray)->set_icon_theme_path(page_folder.path().string());
  EXPECT_TRUE(in_icon_search_path(page_folder.path().string()));

  // The host goes: the indicator puts up its stand-in and looks its folder up from then on.
  host.reset();
  run_main_loop_for(1.0);
  EXPECT_TRUE((*tray)->set_icon_png(tray_test_png(0x2a7fc9ff)));
  run_main_loop_for(0.5);
  (*tray)->set_icon_theme_path((std::filesystem::path(g_get_user_runtime_dir()) / "zorvik-studio").string());
  EXPECT_TRUE((*tray)->set_icon_png(tray_test_png(0x2ac97fff)));
  run_main_loop_for(0.5);
}

}  // namespace
}  // namespace zorvik::desktop
