// The whole application in a private X server with a notification area's host on the test
// session's bus: its tray icon and the icons, menus and window menu bars its pages make, as the
// host and the pointer reach them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"
#include "support/secret_session.h"
#include "support/status_notifier_watcher.h"
#include "support/x_session.h"

namespace zorvik::test {
namespace {

using nlohmann::json;

// Runs page script `body` (an async function's body, with `z` the command channel) and answers
// {ok, value} or {ok:false, error}.
json page_steps(DesktopSession& s, const std::string& body) {
  return s.run_async("const z = window.__ZORVIK__.core;\n(async () => {\n" + body +
                     "\n})().then(v => done({ok: true, value: v === undefined ? null : v}), "
                     "e => done({ok: false, error: e}));");
}

// Page events of `zorvik:menu-item` are kept in window.__menuClicks.
constexpr const char* kRecordMenuClicks =
    "window.__menuClicks = []; window.__ZORVIK__.event.listen('zorvik:menu-item', "
    "(e) => window.__menuClicks.push(e.payload.id)); return true;";

std::vector<std::string> labels_of(const std::vector<DbusMenuEntry>& entries) {
  std::vector<std::string> labels;
  for (const auto& entry : entries)
    if (entry.visible) labels.push_back(entry.type == "separator" ? "-" : entry.label);
  return labels;
}

TEST(DesktopTrayIcons, TheHostSeesEachIconsStateAndMenuAndAClickReachesThePageThatMadeIt) {
  StatusNotifierWatcher host;
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  const auto app = s.app_pids();
  ASSERT_EQ(app.size(), 1u);
  auto app_icon = host.wait_for_item("quillmere-tray", app, kDesktopStepSeconds);
  ASSERT_TRUE(app_icon);
  EXPECT_EQ(host.property(*app_icon, "Status"), "Active");
  EXPECT_EQ(labels_of(host.menu(*app_icon)), (std::vector<std::string>{"Show Quillmere", "Stop all"}));
  ASSERT_EQ(s.run_sync(kRecordMenuClicks), true);

  const json made = page_steps(s, R"(
    const hello = await z.invoke('plugin:menu|new', {kind: 'MenuItem', id: 'hello', text: 'Say hello'});
    const menu = await z.invoke('plugin:menu|new', {kind: 'Menu', items: [hello.rid]});
    const tray = await z.invoke('plugin:tray|new', {id: 'page-tray', menu: menu.rid, tooltip: 'From the page'});
    return {menu: menu.rid, tray: tray.rid, id: tray.id};)");
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["value"]["id"], "page-tray");
  const int menu_rid = made["value"]["menu"], tray_rid = made["value"]["tray"];
  auto page_icon = host.wait_for_item("page-tray", app, kDesktopStepSeconds);
  ASSERT_TRUE(page_icon);
  EXPECT_EQ(host.property(*page_icon, "Title"), "From the page");
  const auto page_menu = host.menu(*page_icon);
  EXPECT_EQ(labels_of(page_menu), std::vector<std::string>{"Say hello"});
  const DbusMenuEntry* hello = find_menu_entry(page_menu, "Say hello");
  ASSERT_NE(hello, nullptr);
  ASSERT_TRUE(host.click(*page_icon, hello->id));
  EXPECT_TRUE(s.wait_for("return window.__menuClicks.join() === 'hello';"));

  // Hidden and shown again, as the host reads it.
  ASSERT_EQ(page_steps(s, "await z.invoke('plugin:tray|set_visible', {rid: " + std::to_string(tray_rid) +
                              ", visible: false});")["ok"],
            true);
  EXPECT_TRUE(wait_until([&] { return host.property(*page_icon, "Status") == "Passive"; }, kDesktopStepSeconds));
  ASSERT_EQ(page_steps(s, "await z.invoke('plugin:tray|set_visible', {rid: " + std::to_string(tray_rid) +
                              ", visible: true});")["ok"],
            true);
  EXPECT_TRUE(wait_until([&] { return host.property(*page_icon, "Status") == "Active"; }, kDesktopStepSeconds));

  // The application's own icon takes the page's menu above its own items, which stay.
  const json shared = page_steps(s, R"(
    const own = await z.invoke('plugin:tray|get_by_id', {id: 'quillmere-tray'});
    await z.invoke('plugin:tray|set_menu', {rid: own.rid, menu: )" +
                                        std::to_string(menu_rid) + R"(});
    return own;)");
  ASSERT_EQ(shared["ok"], true) << shared.dump();
  EXPECT_TRUE(wait_until(
      [&] {
        return labels_of(host.menu(*app_icon)) ==
               std::vector<std::string>{"Say hello", "-", "Show Quillmere", "Stop all"};
      },
      kDesktopStepSeconds))
      << ::testing::PrintToString(labels_of(host.menu(*app_icon)));
  // A change to the menu shows wherever it is shown.
  ASSERT_EQ(page_steps(s, R"(
    const items = await z.invoke('plugin:menu|items', {rid: )" +
                              std::to_string(menu_rid) + R"(});
    await z.invoke('plugin:menu|set_text', {rid: items[0].rid, text: 'Say hi'});)")["ok"],
            true);
  EXPECT_TRUE(wait_until([&] { return labels_of(host.menu(*page_icon)) == std::vector<std::string>{"Say hi"}; },
                         kDesktopStepSeconds));

  // Another platform's hints: one changes nothing, the other is refused plainly.
  EXPECT_EQ(page_steps(s, "return await z.invoke('plugin:tray|set_icon_as_template', {rid: " +
                              std::to_string(tray_rid) + ", asTemplate: true});"),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      page_steps(s, "return await z.invoke('plugin:tray|set_show_menu_on_left_click', {rid: " +
                        std::to_string(tray_rid) + ", onLeft: false});"),
      (json{{"ok", false},
            {"error",
             "plugin:tray|set_show_menu_on_left_click: the menu always opens on a left click on this platform"}}));
  EXPECT_EQ(page_steps(s, "return await z.invoke('plugin:tray|new', {id: 'page-tray'});"),
            (json{{"ok", false},
                  {"error", "invalid args `id` for command `plugin:tray|new`: a tray icon with id page-tray exists"}}));

  // Icons go only to a folder of this user's that nobody else writes, as new owner-only files.
  TempDir icons;
  ::chmod(icons.path().c_str(), 0700);
  const json refused =
      page_steps(s, "return await z.invoke('plugin:tray|set_temp_dir_path', {rid: " + std::to_string(tray_rid) +
                        ", path: '/tmp'});");
  EXPECT_EQ(refused,
            (json{{"ok", false},
                  {"error",
                   "invalid args `path` for command `plugin:tray|set_temp_dir_path`: the folder must belong to this "
                   "user and be writable by nobody else"}}));
  const json iconed =
      page_steps(s, "await z.invoke('plugin:tray|set_temp_dir_path', {rid: " + std::to_string(tray_rid) +
                        ", path: " + json(icons.path().string()).dump() +
                        "});\n"
                        "const image = await z.invoke('plugin:image|new', {width: 2, height: 2, "
                        "rgba: new Array(16).fill(200)});\n"
                        "await z.invoke('plugin:tray|set_icon', {rid: " +
                        std::to_string(tray_rid) + ", icon: image.rid});");
  ASSERT_EQ(iconed["ok"], true) << iconed.dump();
  std::vector<std::filesystem::path> written;
  for (const auto& entry : std::filesystem::directory_iterator(icons.path())) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(written[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(wait_until([&] { return host.property(*page_icon, "IconName") == written[0].stem().string(); },
                         kDesktopStepSeconds));

  // Closing the rid that made the icon takes it off the host; the application's own stays.
  ASSERT_EQ(page_steps(s, "await z.invoke('plugin:resources|close', {rid: " + std::to_string(tray_rid) + "});")["ok"],
            true);
  EXPECT_TRUE(wait_until([&] { return host.property(*page_icon, "Status") != "Active"; }, kDesktopStepSeconds));
  EXPECT_EQ(host.property(*app_icon, "Status"), "Active");
}

std::string run_tool(DesktopSession& s, const std::vector<std::string>& argv) {
  auto result = run_process(argv, {.env = s.app_env()});
  EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
  return result.out;
}

TEST(DesktopWindowMenus, AClickOnAWindowMenuItemSendsItsIdToThePageThatMadeIt) {
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  ASSERT_EQ(s.run_sync(kRecordMenuClicks), true);
  const json made = page_steps(s, R"(
    const ping = await z.invoke('plugin:menu|new', {kind: 'MenuItem', id: 'ping', text: 'Ping'});
    const more = await z.invoke('plugin:menu|new', {kind: 'Submenu', id: 'more', text: 'More'});
    const menu = await z.invoke('plugin:menu|new', {kind: 'Menu', items: [ping.rid, more.rid]});
    await z.invoke('plugin:menu|set_as_window_menu', {rid: menu.rid});
    return menu.rid;)");
  ASSERT_EQ(made["ok"], true) << made.dump();

  std::istringstream ids(
      run_tool(s, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quillmere$"}));
  std::string window;
  ASSERT_TRUE(std::getline(ids, window));
  // The bar's first item sits at the window's top left corner. The toolkit takes a press and a
  // release within half a second for a click that opens a menu, as a person's slower click does not.
  run_tool(s, {"/usr/bin/xdotool", "mousemove", "--sync", "--window", window, "14", "10", "mousedown", "1", "sleep",
               "0.7", "mouseup", "1"});
  EXPECT_TRUE(s.wait_for("return window.__menuClicks.join() === 'ping';"));

  // The same menu as a pop-up where the page asks for it.
  const int rid = made["value"];
  ASSERT_EQ(page_steps(s, "await z.invoke('plugin:menu|popup', {rid: " + std::to_string(rid) +
                              ", at: {x: 200, y: 150}});")["ok"],
            true);
  // The click waits for the pop-up to show where it goes, as the X server has it.
  TestXClient x(s.display());
  ASSERT_TRUE(wait_until([&] { return x.pop_up_at(std::stoul(window), 225, 162) != 0; }, kDesktopStepSeconds));
  run_tool(s, {"/usr/bin/xdotool", "mousemove", "--sync", "--window", window, "225", "162", "mousedown", "1", "sleep",
               "0.7", "mouseup", "1"});
  EXPECT_TRUE(s.wait_for("return window.__menuClicks.join() === 'ping,ping';"));

  // The item's shortcut works while the window has the keyboard.
  ASSERT_EQ(page_steps(s, R"(
    const items = await z.invoke('plugin:menu|items', {rid: )" +
                              std::to_string(rid) + R"(});
    await z.invoke('plugin:menu|set_accelerator', {rid: items[0].rid, accelerator: 'CmdOrCtrl+Shift+P'});
    await z.invoke('plugin:window|set_focus');)")["ok"],
            true);
  run_tool(s, {"/usr/bin/xdotool", "windowfocus", "--sync", window});
  run_tool(s, {"/usr/bin/xdotool", "key", "ctrl+shift+p"});
  EXPECT_TRUE(s.wait_for("return window.__menuClicks.join() === 'ping,ping,ping';"));

  // The page's own view is still there, below the bar.
  EXPECT_EQ(s.run_sync("return document.getElementById('stop-all') !== null;"), true);
  // A reload lets go of the menu: its bar goes and its rid is unknown.
  s.run_sync("location.reload(); return true;");
  ASSERT_TRUE(s.wait_for("return document.readyState === 'complete' && !!window.__ZORVIK__;"));
  EXPECT_EQ(page_steps(s, "return await z.invoke('plugin:menu|items', {rid: " + std::to_string(rid) + "});"),
            (json{{"ok", false},
                  {"error", "invalid args `rid` for command `plugin:menu|items`: no resource " + std::to_string(rid) +
                                " in this window"}}));
}

// Without an account both windows come up, the wizard shown; the test's own account credential
// target keeps any other test's account from changing which.
using DesktopAppMenus = AccountCredentialTest;

TEST_F(DesktopAppMenus, AnApplicationMenuShowsInEveryWindowAndItsClicksReachOnlyThePageThatMadeIt) {
  DesktopSession s;
  ASSERT_TRUE(s.start({}));
  std::string overlay, wizard;
  ASSERT_TRUE(wait_until([&] { return s.window_handles().size() == 2; }, kDesktopStepSeconds));
  for (const auto& handle : s.window_handles()) {
    s.switch_to(handle);
    (s.run_sync("return location.pathname") == "/wizard.html" ? wizard : overlay) = handle;
    ASSERT_EQ(s.run_sync(kRecordMenuClicks), true);
  }
  ASSERT_FALSE(wizard.empty());
  ASSERT_FALSE(overlay.empty());
  s.switch_to(overlay);
  const json made = page_steps(s, R"(
    const ping = await z.invoke('plugin:menu|new', {kind: 'MenuItem', id: 'overlay-ping', text: 'Ping'});
    const menu = await z.invoke('plugin:menu|new', {kind: 'Menu', items: [ping.rid]});
    await z.invoke('plugin:menu|set_as_app_menu', {rid: menu.rid});
    return menu.rid;)");
  ASSERT_EQ(made["ok"], true) << made.dump();

  // The shown window is the wizard: its bar carries the overlay page's menu.
  std::istringstream ids(
      run_tool(s, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Welcome to Quillmere$"}));
  std::string window;
  ASSERT_TRUE(std::getline(ids, window));
  run_tool(s, {"/usr/bin/xdotool", "mousemove", "--sync", "--window", window, "14", "10", "mousedown", "1", "sleep",
               "0.7", "mouseup", "1"});
  EXPECT_TRUE(s.wait_for("return window.__menuClicks.join() === 'overlay-ping';"));
  s.switch_to(wizard);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.run_sync("return window.__menuClicks.length;"), 0);
  // Nor can the wizard's page reach the overlay's menu by its rid.
  const int rid = made["value"];
  EXPECT_EQ(page_steps(s, "return await z.invoke('plugin:menu|items', {rid: " + std::to_string(rid) + "});"),
            (json{{"ok", false},
                  {"error", "invalid args `rid` for command `plugin:menu|items`: no resource " + std::to_string(rid) +
                                " in this window"}}));
}

}  // namespace
}  // namespace zorvik::test
