// The shell's own commands answered in the shell itself, on a private display: the web inspector
// only where the build allows it, and the arguments a restart passes on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "desktop/app_commands.h"
#include "desktop/builtin_commands.h"
#include "desktop/main_thread.h"
#include "desktop/web_shell.h"
#include "support/x_session.h"

namespace zorvik::desktop {
namespace {

struct HeldAnswer final : app::CommandReply {
  std::string text;
  void resolve(std::string value_json) override { text = "resolved " + value_json; }
  void reject(std::string error_json) override { text = "rejected " + error_json; }
};

std::string answer_of(WebShell& shell, const std::string& name, const std::string& window, Json args = Json::object()) {
  auto held = std::make_shared<HeldAnswer>();
  app::CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window_label = window;
  call.reply = held;
  run_builtin_command(shell, std::move(call));
  return held->text;
}

// The inspector runs any script in the page, the command channel's key included: a shell built
// without it refuses before it looks for the page.
TEST(ShellDeveloperTools, OpenOnlyWhereTheBuildAllowsThem) {
  test::XvfbDisplay display(640, 480);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  mark_main_thread();
  for (const bool allowed : {false, true}) {
    ShellOptions options;
    options.developer_tools = allowed;
    auto shell = WebShell::create(std::move(options));
    ASSERT_TRUE(shell);
    EXPECT_EQ(answer_of(*shell, "plugin:webview|internal_toggle_devtools", "overlay"),
              allowed
                  ? R"(rejected "window not found: overlay")"
                  : R"(rejected "plugin:webview|internal_toggle_devtools: the developer tools are off in this build")");
  }
}

// Listeners are never called but are kept: each window has a bound of its own, so a page that
// registers without end is refused while the other window's page still registers.
TEST(ShellListeners, EachWindowHasItsOwnBound) {
  test::XvfbDisplay display(640, 480);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  mark_main_thread();
  auto shell = WebShell::create(ShellOptions{});
  ASSERT_TRUE(shell);
  const Json args{{"event", "resume"}};
  std::size_t accepted = 0;
  while (accepted < 5000 && answer_of(*shell, "plugin:app|register_listener", "main", args) == "resolved null")
    ++accepted;
  EXPECT_EQ(accepted, 1024u);
  EXPECT_EQ(answer_of(*shell, "plugin:app|register_listener", "main", args),
            R"(rejected "plugin:app|register_listener: too many listeners are registered")");
  EXPECT_EQ(answer_of(*shell, "plugin:app|register_listener", "overlay", args), "resolved null");
  // A removed listener makes room again.
  EXPECT_EQ(answer_of(*shell, "plugin:app|remove_listener", "main", args), "resolved null");
  EXPECT_EQ(answer_of(*shell, "plugin:app|register_listener", "main", args), "resolved null");
}

TEST(ShellRestart, PassesOnEveryArgumentButTheDeepLinks) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"/opt/z/zorvik-studio", "zorvik-studio://send?text=once"}, {"/opt/z/zorvik-studio"}},
      {{"/opt/z/zorvik-studio", "--demo", "ZORVIK://summon"}, {"/opt/z/zorvik-studio", "--demo"}},
      {{"/opt/z/zorvik-studio", "https://example.com/zorvik-studio://x"},
       {"/opt/z/zorvik-studio", "https://example.com/zorvik-studio://x"}},
      {{"zorvik:odd-program-name"}, {"zorvik:odd-program-name"}},  // the program itself stays
      {{}, {}},
  };
  for (const auto& [given, passed] : cases) EXPECT_EQ(restart_arguments(given), passed) << given.size();
}

}  // namespace
}  // namespace zorvik::desktop
