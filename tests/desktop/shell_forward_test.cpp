// A window of the shell that comes forward tells the shell's hook first (the overlay's records
// what the owner has in front), on a private display: a summon, which shows the window and then
// focuses it, tells it once, at the show. Looked at again at the focus, the window manager busy
// mapping the window just shown could have named nothing of the owner's in front.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "desktop/main_thread.h"
#include "desktop/web_shell.h"
#include "support/x_session.h"

namespace zorvik::desktop {
namespace {

// What the hook heard over two summons of the overlay, one label a line, or why there was none.
std::string heard_over_two_summons() {
  test::XvfbDisplay display(640, 480);
  if (!gtk_init_check(nullptr, nullptr)) return "no display";
  mark_main_thread();
  std::string heard;
  ShellOptions options;
  options.context.windows.push_back({.label = "overlay",
                                     .page = "index.html",
                                     .title = "Overlay",
                                     .width = 400,
                                     .height = 300,
                                     .create_at_start = true});
  options.before_forward = [&heard](std::string_view label) { heard.append(label).append("\n"); };
  auto shell = WebShell::create(std::move(options));
  if (!shell) return "no shell";
  shell->create_windows();
  auto overlay = shell->find_window("overlay");
  if (!overlay) return "no overlay";
  // No window manager runs here: the window shown is never named active, so only the rule keeps
  // the focus step from telling the hook a second time.
  if (!overlay->show() || !overlay->set_focus()) return "the first summon failed";
  heard += "-\n";
  // Put away, the next summon is a step forward of its own.
  if (!overlay->hide() || !overlay->show() || !overlay->set_focus()) return "the second summon failed";
  return heard;
}

TEST(ShellForward, ASummonTellsTheHookOnceAndTheNextSummonAgain) {
  // GTK keeps the first display the process opened, which may be an earlier test's, gone by now:
  // the shell runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string heard = heard_over_two_summons();
        std::fprintf(stderr, "heard:\n%s", heard.c_str());
        std::exit(heard == "overlay\n-\noverlay\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvik::desktop
