// Which built-in shell commands the pages may call, and the compiled-in configuration's policy.
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/command_permissions.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

TEST(CommandPermissions, TableSize) { EXPECT_EQ(app::command_allow_table().size(), 113u); }

TEST(CommandPermissions, GrantedFromBothLocalWindows) {
  for (const char* key : {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
                          "plugin:shell|open", "plugin:deep-link|get_current", "plugin:window|start_dragging",
                          "plugin:event|listen", "plugin:window|set_focus", "plugin:app|version"}) {
    for (const char* window : {"overlay", "wizard"}) {
      EXPECT_TRUE(app::command_allowed(key, window, window, true)) << key << " " << window;
      EXPECT_FALSE(app::command_allowed(key, window, window, false)) << key << " from a remote page";
    }
    EXPECT_FALSE(app::command_allowed(key, "other", "other", true)) << key << " from another window";
  }
}

TEST(CommandPermissions, NotGranted) {
  for (const char* key : {"plugin:window|set_title", "plugin:window|set_decorations", "plugin:window|create",
                          "plugin:webview|create_webview_window", "plugin:shell|execute", "plugin:shell|spawn",
                          "plugin:global-shortcut|register", "plugin:app|app_hide", "plugin:app|set_theme",
                          "plugin:window|SHOW", "plugin:window|show "})
    EXPECT_FALSE(app::command_allowed(key, "overlay", "overlay", true)) << key;
}

TEST(CommandPermissions, ShellOpenTargets) {
  EXPECT_TRUE(app::shell_open_target_allowed("https://example.test/a"));
  EXPECT_TRUE(app::shell_open_target_allowed("mailto:someone@example.test"));
  EXPECT_TRUE(app::shell_open_target_allowed("tel:123456"));
  EXPECT_FALSE(app::shell_open_target_allowed("file:///etc/passwd"));
  EXPECT_FALSE(app::shell_open_target_allowed("/etc/passwd"));
  EXPECT_FALSE(app::shell_open_target_allowed("https://"));
  EXPECT_FALSE(app::shell_open_target_allowed("javascript:alert(1)"));
}

TEST(CommandPermissions, Glob) {
  EXPECT_TRUE(app::glob_match("over*", "overlay"));
  EXPECT_TRUE(app::glob_match("w?zard", "wizard"));
  EXPECT_FALSE(app::glob_match("overlay", "overlay2"));
}

TEST(AppContext, WindowsAndPolicy) {
  ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", "https://proxy.example.test:8443/v1");
  ScopedEnv api("ZORVIK_WEB_API_URL", std::nullopt);
  const auto c = app::build_app_context();
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].label, "overlay");
  EXPECT_EQ(c.windows[0].page, "overlay.html");
  EXPECT_EQ(c.windows[0].min_width, 480);
  EXPECT_EQ(c.windows[1].label, "wizard");
  EXPECT_EQ(c.windows[1].title, "Welcome to Quillmere");
  EXPECT_FALSE(c.windows[0].visible);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; connect-src 'self' https://proxy.example.test:8443; img-src 'self' data: https:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
  EXPECT_EQ(c.deep_link_schemes, (std::vector<std::string>{"zorvik-studio", "zorvik"}));
  EXPECT_FALSE(c.updater.endpoint_template);  // no web service configured
  EXPECT_EQ(app::url_origin("http://plain.test"), std::nullopt);
}

}  // namespace
}  // namespace zorvik::test
