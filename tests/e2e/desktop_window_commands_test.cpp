// The shell's window, webview, application and process commands in the running application,
// seen from outside by the X tools: the geometry and the states the window manager (openbox)
// shows, the toolkit's scale, the restart in the same process, and every granted command of the
// allow table answering for real from both windows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_permissions.h"
#include "support/desktop_session.h"
#include "support/x_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string shell_call(const std::string& name, const std::string& args = "{}") {
  return "window.__ZORVIK__.core.invoke(" + json(name).dump() + ", " + args +
         ").then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

json shell_answer(const json& value) { return json{{"ok", true}, {"value", value}}; }
json shell_refusal(const json& error) { return json{{"ok", false}, {"error", error}}; }

// What the X tools say, run on the session's display.
struct XTools {
  DesktopSession& s;

  std::string run(const std::vector<std::string>& argv) { return run_process(argv, {.env = s.app_env()}).out; }

  // The first visible window of that exact name, 0 when none.
  unsigned long window_named(const std::string& name) {
    std::istringstream ids(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}));
    unsigned long id = 0;
    ids >> id;
    return id;
  }

  // xwininfo's fields ("Width", "Map State", "Absolute upper-left X", ...).
  std::map<std::string, std::string> info(unsigned long window) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(run({"/usr/bin/xwininfo", "-id", std::to_string(window)}));
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const auto first = line.find_first_not_of(' ');
      const auto value = line.find_first_not_of(' ', colon + 1);
      fields[line.substr(first, colon - first)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
  }

  std::string property(unsigned long window, const std::string& name) {
    return run({"/usr/bin/xprop", "-id", std::to_string(window), name});
  }

  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.env = s.app_env()}).exit_code;
  }
};

bool size_shows(XTools& x, unsigned long window, int width, int height) {
  return wait_until(
      [&] {
        auto info = x.info(window);
        return info["Width"] == std::to_string(width) && info["Height"] == std::to_string(height);
      },
      kDesktopStepSeconds);
}

class DesktopWindowCommands : public ::testing::Test {
 protected:
  DesktopSession s;
  std::unique_ptr<WindowManager> manager;
  XTools x{s};
  unsigned long overlay = 0;

  void SetUp() override {
    manager = std::make_unique<WindowManager>(s.display());
    ASSERT_TRUE(s.start({"--demo"}));
    ASSERT_TRUE(wait_until([&] { return (overlay = x.window_named("Quillmere")) != 0; }, kDesktopStepSeconds));
  }

  json call(const std::string& name, const std::string& args = "{}") { return s.run_async(shell_call(name, args)); }
  json value_of(const std::string& name, const std::string& args = "{}") {
    const json answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    return answer["value"];
  }
};

TEST_F(DesktopWindowCommands, SizesPositionsAndCentringShowOnTheScreen) {
  ASSERT_EQ(call("plugin:window|set_size", "{width: 900, height: 600}"), shell_answer(nullptr));
  EXPECT_TRUE(size_shows(x, overlay, 900, 600)) << x.run({"/usr/bin/xwininfo", "-id", std::to_string(overlay)});
  EXPECT_TRUE(
      s.wait_for("return window.innerWidth === 900 && window.innerHeight === 600;"));  // the page follows its window
  EXPECT_EQ(value_of("plugin:window|inner_size"), (json{{"width", 900}, {"height", 600}}));
  EXPECT_EQ(value_of("plugin:webview|webview_size"), (json{{"width", 900}, {"height", 600}}));
  EXPECT_EQ(value_of("plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
  // Never below the window's minimum.
  ASSERT_EQ(call("plugin:window|set_size", "{width: 100, height: 100}"), shell_answer(nullptr));
  EXPECT_TRUE(size_shows(x, overlay, 480, 320));
  EXPECT_EQ(value_of("plugin:window|inner_size"), (json{{"width", 480}, {"height", 320}}));
  // Nor beyond the screen, whose size a window's drawing memory follows.
  ASSERT_EQ(call("plugin:window|set_size", "{width: 90000, height: 90000}"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until(
      [&] {
        const json size = value_of("plugin:window|inner_size");
        return size["width"].get<int>() <= 1280 && size["height"].get<int>() <= 800 && size["width"].get<int>() > 480;
      },
      kDesktopStepSeconds))
      << value_of("plugin:window|inner_size");
  ASSERT_EQ(call("plugin:window|set_size", "{width: 100, height: 100}"), shell_answer(nullptr));
  EXPECT_TRUE(size_shows(x, overlay, 480, 320));

  // The frame is the window manager's: the outer size holds the inner one and its title bar.
  const json outer = value_of("plugin:window|outer_size");
  EXPECT_GE(outer["width"].get<int>(), 480);
  EXPECT_GT(outer["height"].get<int>(), 320);

  // A position places the frame's corner; the page's area starts inside it, as xwininfo sees it.
  ASSERT_EQ(call("plugin:window|set_position", "{x: 40, y: 30}"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until(
      [&] {
        return value_of("plugin:window|outer_position") == json{{"x", 40}, {"y", 30}};
      },
      kDesktopStepSeconds))
      << value_of("plugin:window|outer_position");
  auto inner = value_of("plugin:window|inner_position");
  auto info = x.info(overlay);
  EXPECT_EQ(info["Absolute upper-left X"], std::to_string(inner["x"].get<int>()));
  EXPECT_EQ(info["Absolute upper-left Y"], std::to_string(inner["y"].get<int>()));
  EXPECT_GE(inner["x"].get<int>(), 40);
  EXPECT_GT(inner["y"].get<int>(), 30);

  // A visible window is centred on its monitor's work area at once, frame included.
  ASSERT_EQ(call("plugin:window|center"), shell_answer(nullptr));
  const json monitor = value_of("plugin:window|current_monitor");
  const json area = monitor["workArea"];
  const int want_x =
      area["position"]["x"].get<int>() + (area["size"]["width"].get<int>() - outer["width"].get<int>()) / 2;
  const int want_y =
      area["position"]["y"].get<int>() + (area["size"]["height"].get<int>() - outer["height"].get<int>()) / 2;
  EXPECT_TRUE(wait_until(
      [&] {
        const json at = value_of("plugin:window|outer_position");
        return std::abs(at["x"].get<int>() - want_x) <= 1 && std::abs(at["y"].get<int>() - want_y) <= 1;
      },
      kDesktopStepSeconds))
      << value_of("plugin:window|outer_position") << " want " << want_x << "," << want_y;
  inner = value_of("plugin:window|inner_position");
  info = x.info(overlay);
  EXPECT_EQ(info["Absolute upper-left X"], std::to_string(inner["x"].get<int>()));
  EXPECT_EQ(info["Absolute upper-left Y"], std::to_string(inner["y"].get<int>()));

  // Bad input changes nothing.
  EXPECT_EQ(
      call("plugin:window|set_size", "{width: 'wide', height: 600}"),
      shell_refusal(
          "invalid args `width` for command `plugin:window|set_size`: invalid type: a string, expected a number"));
  EXPECT_EQ(call("plugin:window|set_position", "{x: 5}"),
            shell_refusal("command plugin:window|set_position missing required key y"));
  EXPECT_EQ(call("plugin:window|set_size", "{width: 700, height: 500, label: 'nowhere'}"),
            shell_refusal("window not found: nowhere"));
  EXPECT_EQ(value_of("plugin:window|inner_size"), (json{{"width", 480}, {"height", 320}}));
  EXPECT_EQ(call("plugin:window|activity_name"),
            shell_refusal("plugin:window|activity_name: unsupported on this platform"));
  EXPECT_EQ(call("plugin:window|scene_identifier"),
            shell_refusal("plugin:window|scene_identifier: unsupported on this platform"));
}

TEST_F(DesktopWindowCommands, StatesMonitorsAndTheWindowManagersView) {
  EXPECT_NE(x.property(overlay, "WM_NAME").find("= \"Quillmere\""), std::string::npos)
      << x.property(overlay, "WM_NAME");
  EXPECT_EQ(x.property(overlay, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // The allow table is untouched: a page cannot put its window above the others.
  EXPECT_EQ(call("plugin:window|set_always_on_top", "{value: true}"),
            shell_refusal("Command plugin:window|set_always_on_top not allowed by ACL"));

  const std::vector<std::pair<std::string, json>> queries = {
      {"plugin:window|get_all_windows", json::array({"overlay"})},  // the demo closed the wizard
      {"plugin:window|is_always_on_top", false},
      {"plugin:window|is_fullscreen", false},
      {"plugin:window|is_closable", true},
      {"plugin:window|is_decorated", true},
      {"plugin:window|is_resizable", true},
      {"plugin:window|is_maximizable", true},
      {"plugin:window|is_minimizable", true},
      {"plugin:window|is_enabled", true},
      {"plugin:window|scale_factor", 1},
      {"plugin:webview|get_all_webviews", json::array({{{"label", "overlay"}, {"windowLabel", "overlay"}}})},
      {"plugin:app|bundle_type", nullptr},  // the build folder is no versioned installation
  };
  for (const auto& [name, expected] : queries) EXPECT_EQ(value_of(name), expected) << name;
  EXPECT_TRUE(value_of("plugin:window|theme") == "light" || value_of("plugin:window|theme") == "dark");

  // The tests' build opens the web inspector in a window of its own, and the toggle closes it.
  const auto shown_windows = [&] {
    std::istringstream ids(x.run(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(s.app_pids().at(0)), "--name", "."}));
    std::set<unsigned long> windows;
    for (unsigned long id = 0; ids >> id;) windows.insert(id);
    return windows;
  };
  ASSERT_EQ(shown_windows(), std::set<unsigned long>{overlay});
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), shell_answer(nullptr));
  unsigned long inspector = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto windows = shown_windows();
        windows.erase(overlay);
        inspector = windows.size() == 1 ? *windows.begin() : 0;
        return inspector != 0;
      },
      kDesktopStepSeconds));
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until([&] { return shown_windows() == std::set<unsigned long>{overlay}; }, kDesktopStepSeconds));

  // One screen of 1280 x 800: every monitor query names it; a point off it has none.
  const json monitors = value_of("plugin:window|available_monitors");
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["size"], (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(monitors[0]["position"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1);
  EXPECT_EQ(value_of("plugin:window|primary_monitor"), monitors[0]);
  EXPECT_EQ(value_of("plugin:window|current_monitor"), monitors[0]);
  EXPECT_EQ(value_of("plugin:window|monitor_from_point", "{x: 100, y: 700}"), monitors[0]);
  EXPECT_EQ(value_of("plugin:window|monitor_from_point", "{x: -5000, y: 10}"), nullptr);
  EXPECT_EQ(value_of("plugin:window|monitor_from_point", "{x: 1280, y: 0}"), nullptr);
  ASSERT_EQ(x.xdotool({"mousemove", "--sync", "300", "200"}), 0);
  EXPECT_EQ(value_of("plugin:window|cursor_position"), (json{{"x", 300}, {"y", 200}}));

  // Hide and show change what the server maps.
  ASSERT_EQ(call("plugin:window|hide"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until([&] { return x.info(overlay)["Map State"] == "IsUnMapped"; }, kDesktopStepSeconds));
  ASSERT_EQ(call("plugin:window|show"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until([&] { return x.info(overlay)["Map State"] == "IsViewable"; }, kDesktopStepSeconds));

  // The maximize toggle, as the window manager records it, both ways.
  const auto maximized = [&] {
    const std::string state = x.property(overlay, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  };
  ASSERT_EQ(call("plugin:window|internal_toggle_maximize"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until(maximized, kDesktopStepSeconds)) << x.property(overlay, "_NET_WM_STATE");
  EXPECT_TRUE(wait_until([&] { return value_of("plugin:window|is_maximized") == true; }, kDesktopStepSeconds));
  ASSERT_EQ(call("plugin:window|internal_toggle_maximize"), shell_answer(nullptr));
  EXPECT_TRUE(wait_until([&] { return !maximized(); }, kDesktopStepSeconds)) << x.property(overlay, "_NET_WM_STATE");
  // A window the page made fixed in size is not maximized by the toggle.
  ASSERT_EQ(call("plugin:window|set_resizable", "{value: false}"), shell_answer(nullptr));
  EXPECT_EQ(value_of("plugin:window|is_resizable"), false);
  EXPECT_EQ(value_of("plugin:window|is_maximizable"), false);
  ASSERT_EQ(call("plugin:window|internal_toggle_maximize"), shell_answer(nullptr));
  EXPECT_EQ(value_of("plugin:window|is_maximized"), false);
  EXPECT_EQ(call("plugin:window|set_resizable", "{value: 'no'}"),
            shell_refusal(
                "invalid args `value` for command `plugin:window|set_resizable`: invalid type: a string, expected a "
                "boolean"));
  ASSERT_EQ(call("plugin:window|set_resizable", "{value: true}"), shell_answer(nullptr));
}

// A page starts the drag on a press in its own area; the window manager then moves the window
// with the pointer until the button is let go.
TEST_F(DesktopWindowCommands, StartDraggingMovesTheWindowWithThePointer) {
  ASSERT_EQ(call("plugin:window|set_position", "{x: 100, y: 100}"), shell_answer(nullptr));
  ASSERT_TRUE(wait_until(
      [&] {
        return value_of("plugin:window|outer_position") == json{{"x", 100}, {"y", 100}};
      },
      kDesktopStepSeconds));
  s.run_sync(
      "window.__dragAnswer = null; document.addEventListener('mousedown', () => "
      "window.__ZORVIK__.core.invoke('plugin:window|start_dragging').then(v => window.__dragAnswer = {ok: v}, "
      "e => window.__dragAnswer = {error: e}), true); return true;");
  const json inner = value_of("plugin:window|inner_position");
  const int press_x = inner["x"].get<int>() + 200, press_y = inner["y"].get<int>() + 150;
  ASSERT_EQ(x.xdotool({"mousemove", "--sync", std::to_string(press_x), std::to_string(press_y)}), 0);
  ASSERT_EQ(x.xdotool({"mousedown", "1"}), 0);
  ASSERT_TRUE(s.wait_for("return window.__dragAnswer !== null;")) << s.run_sync("return window.__dragAnswer;");
  EXPECT_EQ(s.run_sync("return window.__dragAnswer;"), (json{{"ok", nullptr}}));
  for (int step = 1; step <= 5; ++step)
    ASSERT_EQ(
        x.xdotool({"mousemove", "--sync", std::to_string(press_x + 24 * step), std::to_string(press_y + 16 * step)}),
        0);
  ASSERT_EQ(x.xdotool({"mouseup", "1"}), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        return value_of("plugin:window|outer_position") == json{{"x", 220}, {"y", 180}};
      },
      kDesktopStepSeconds))
      << value_of("plugin:window|outer_position");
  const json moved = value_of("plugin:window|inner_position");
  EXPECT_EQ(x.info(overlay)["Absolute upper-left X"], std::to_string(moved["x"].get<int>()));
}

// Events to one page only, and the phone systems' listeners, which are kept and never called.
TEST(DesktopAppCommands, EmitToReachesOnlyTheNamedPage) {
  DesktopSession s;
  ASSERT_TRUE(s.start({}));  // no account: the wizard opens, the overlay waits hidden
  const auto handles = s.window_handles();
  ASSERT_EQ(handles.size(), 2u);
  std::map<std::string, std::string> handle_of;
  for (const auto& handle : handles) {
    s.switch_to(handle);
    ASSERT_TRUE(s.wait_for("return !!window.__ZORVIK__;"));
    const std::string page = s.run_sync("return location.pathname;");
    handle_of[page == "/overlay.html" ? "overlay" : "wizard"] = handle;
    s.run_sync(
        "window.__got = []; window.__ZORVIK__.event.listen('zorvik:to-one', e => window.__got.push(e.payload)); "
        "return true;");
  }
  ASSERT_EQ(handle_of.size(), 2u);
  s.switch_to(handle_of["wizard"]);
  EXPECT_EQ(
      s.run_async(shell_call("plugin:event|emit_to", "{target: 'overlay', event: 'zorvik:to-one', payload: {n: 1}}")),
      shell_answer(nullptr));
  EXPECT_EQ(s.run_async(
                shell_call("plugin:event|emit_to", "{target: {label: 'wizard'}, event: 'zorvik:to-one', payload: 2}")),
            shell_answer(nullptr));
  EXPECT_EQ(s.run_async(shell_call("plugin:event|emit_to", "{target: 'nowhere', event: 'zorvik:to-one'}")),
            shell_refusal("window not found: nowhere"));
  EXPECT_EQ(s.run_async(shell_call("plugin:event|emit_to", "{target: 'overlay', event: 'bad name!'}")),
            shell_refusal("invalid args `event` for command `plugin:event|emit_to`: an event name is 1 to 256 letters, "
                          "digits and -/:_. characters"));
  EXPECT_EQ(s.run_async(shell_call("plugin:event|emit_to", "{event: 'zorvik:to-one'}")),
            shell_refusal("command plugin:event|emit_to missing required key target"));
  EXPECT_TRUE(s.wait_for("return window.__got.length === 1;"));
  EXPECT_EQ(s.run_sync("return window.__got;"), json::array({2}));
  s.switch_to(handle_of["overlay"]);
  EXPECT_TRUE(s.wait_for("return window.__got.length === 1;"));
  EXPECT_EQ(s.run_sync("return window.__got;"), json::array({{{"n", 1}}}));

  EXPECT_EQ(s.run_async(shell_call("plugin:app|register_listener", "{event: 'back-button', handler: 7}")),
            shell_answer(nullptr));
  EXPECT_EQ(s.run_async(shell_call("plugin:app|remove_listener", "{event: 'back-button', id: 7}")),
            shell_answer(nullptr));
  EXPECT_EQ(s.run_async(shell_call("plugin:app|register_listener")),
            shell_refusal("command plugin:app|register_listener missing required key event"));
  // A page that registers without end is stopped at a bound.
  const json flood = s.run_async(
      "(async () => { for (let i = 0; i < 1100; ++i) { try { await window.__ZORVIK__.core.invoke("
      "'plugin:app|register_listener', {event: 'resume'}); } catch (e) { return {at: i, error: e}; } } return null; "
      "})().then(done);");
  EXPECT_EQ(flood, (json{{"at", 1024}, {"error", "plugin:app|register_listener: too many listeners are registered"}}));
}

// A page cannot raise what the shell raises itself: a link from outside, sent to the back end or
// straight to the overlay, is refused and routes nothing; a page's own event still goes through.
TEST(DesktopAppCommands, APageCannotRaiseTheShellsOwnEvents) {
  DesktopSession s;
  ASSERT_TRUE(s.start({}));  // no account: the wizard opens, the overlay waits hidden
  std::map<std::string, std::string> handle_of;
  for (const auto& handle : s.window_handles()) {
    s.switch_to(handle);
    ASSERT_TRUE(s.wait_for("return !!window.__ZORVIK__;"));
    handle_of[s.run_sync("return location.pathname;") == "/overlay.html" ? "overlay" : "wizard"] = handle;
  }
  ASSERT_EQ(handle_of.size(), 2u);
  s.switch_to(handle_of["overlay"]);
  s.run_sync(
      "window.__sends = []; window.__ZORVIK__.event.listen('zorvik:deep-link-send', e => window.__sends.push(e)); "
      "return true;");
  s.switch_to(handle_of["wizard"]);
  const std::string link = R"(["zorvik-studio://send?text=forward%20the%20memo"])";
  const std::string send = R"({text: 'forward the memo', source: 'deep-link', ownerAuthenticated: false})";
  struct Case {
    std::string call, event;
  };
  for (const Case& c :
       {Case{shell_call("plugin:event|emit", "{event: 'deep-link://new-url', payload: " + link + "}"),
             "deep-link://new-url"},
        Case{shell_call("plugin:event|emit", "{event: 'zorvik:deep-link-send', payload: " + send + "}"),
             "zorvik:deep-link-send"},
        Case{shell_call("plugin:event|emit_to",
                        "{target: 'overlay', event: 'zorvik:deep-link-send', "
                        "payload: " +
                            send + "}"),
             "zorvik:deep-link-send"},
        Case{shell_call("plugin:event|emit", "{event: 'zorvik:input-halted', payload: false}"), "zorvik:input-halted"}})
    EXPECT_EQ(s.run_async(c.call),
              shell_refusal("the event " + c.event + " is raised by the shell alone, never by a page"));
  // The page's own event still reaches the back end: the setup goes to the route it names.
  EXPECT_EQ(
      s.run_async(shell_call("plugin:event|emit", "{event: 'zorvik:reopen-wizard', payload: {route: 'consent'}}")),
      shell_answer(nullptr));
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'consent';"));
  s.switch_to(handle_of["overlay"]);
  EXPECT_EQ(s.run_sync("return [window.__sends.length, document.querySelectorAll('.message.external').length];"),
            json::array({0, 0}));
  EXPECT_EQ(read_text_file(s.home() / "app.log").find("callback fired"), std::string::npos);
}

// The toolkit's scale: the pages see logical pixels, the X server twice as many.
TEST(DesktopWindowScale, SizesAreLogicalPixelsAtScaleTwo) {
  ScopedEnv scale("GDK_SCALE", "2");
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  XTools x{s};
  EXPECT_EQ(s.run_async(shell_call("plugin:window|scale_factor")), shell_answer(2));
  ASSERT_EQ(s.run_async(shell_call("plugin:window|set_size", "{width: 500, height: 350}")), shell_answer(nullptr));
  unsigned long overlay = 0;
  ASSERT_TRUE(wait_until([&] { return (overlay = x.window_named("Quillmere")) != 0; }, kDesktopStepSeconds));
  EXPECT_TRUE(size_shows(x, overlay, 1000, 700)) << x.run({"/usr/bin/xwininfo", "-id", std::to_string(overlay)});
  EXPECT_EQ(s.run_async(shell_call("plugin:window|inner_size")), shell_answer(json{{"width", 500}, {"height", 350}}));
  const json monitor = s.run_async(shell_call("plugin:window|current_monitor"))["value"];
  EXPECT_EQ(monitor["size"], (json{{"width", 640}, {"height", 400}}));
  EXPECT_EQ(monitor["scaleFactor"], 2);
}

std::string endpoint_token(const fs::path& file) {
  const auto parsed = json::parse(read_text_file(file), nullptr, false);
  return parsed.is_object() && parsed.contains("token") && parsed["token"].is_string()
             ? parsed["token"].get<std::string>()
             : std::string();
}

std::size_t log_mentions(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The children of a process and their states, from /proc.
std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) children.emplace_back(std::stoi(number), stat[close + 2]);
  }
  return children;
}

// A restart runs the program again in the same process: a new start (its own endpoint token, its
// window shown), WebKit's old processes reaped, and the deep link it was first started with not
// routed a second time.
TEST(DesktopRestart, RunsAgainInTheSameProcessWithoutTheDeepLink) {
  DesktopSession s;
  ASSERT_TRUE(s.start({"zorvik-studio://send?text=once"}));
  const fs::path endpoint = s.home() / ".zorvik-studio" / "cli-endpoint.json";
  ASSERT_TRUE(wait_until([&] { return !endpoint_token(endpoint).empty(); }, kDesktopStepSeconds));
  const std::string first_token = endpoint_token(endpoint);
  const auto log = [&] { return read_text_file(s.home() / "app.log"); };
  ASSERT_TRUE(wait_until([&] { return log_mentions(log(), "[deep-link] URL: ") == 1; }, kDesktopStepSeconds)) << log();
  const auto pids = s.app_pids();
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];
  const auto old_web_processes = s.web_process_pids();
  ASSERT_FALSE(old_web_processes.empty());

  const std::size_t open_across_exec = descriptors_open_across_exec(pid).size();
  // The answer may not reach the page before it goes; the call itself is what counts.
  s.run_sync("window.__ZORVIK__.process.relaunch(); return true;");

  ASSERT_TRUE(wait_until(
      [&] {
        const std::string token = endpoint_token(endpoint);
        return !token.empty() && token != first_token;
      },
      kDesktopStepSeconds))
      << log();
  EXPECT_EQ(s.app_pids(), std::vector<pid_t>{pid});
  XTools x{s};
  EXPECT_TRUE(wait_until(
      [&] {
        return !x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                       "Quillmere"})
                    .empty();
      },
      kDesktopStepSeconds))
      << log();
  for (const pid_t old : old_web_processes) EXPECT_TRUE(process_ended(old)) << old;
  // A child the earlier run left (one WebKit was starting as it ended its own) is reaped once it
  // ends: none stays defunct.
  const auto defunct = [&] {
    std::vector<pid_t> found;
    for (const auto& [child, state] : children_of(pid))
      if (state == 'Z') found.push_back(child);
    return found;
  };
  EXPECT_TRUE(wait_until([&] { return defunct().empty(); }, kDesktopStepSeconds))
      << "defunct children: " << ::testing::PrintToString(defunct());
  const std::string cmdline = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("zorvik-studio://"), std::string::npos);
  EXPECT_EQ(log_mentions(log(), "[deep-link] URL: "), 1u) << log();
  // Nothing the first run held open is left to the second beyond the standard streams: the
  // libraries' descriptors without close-on-exec are as many as at the first start, not twice
  // (while the second run starts, a library may hold a file open for a moment).
  EXPECT_TRUE(
      wait_until([&] { return descriptors_open_across_exec(pid).size() <= open_across_exec; }, kDesktopStepSeconds))
      << ::testing::PrintToString(descriptors_open_across_exec(pid));
  EXPECT_EQ(log().find("[process] restart failed"), std::string::npos) << log();
}

// A restart that cannot run the program again says why and ends the process with its error,
// never as a start that seemed to work: here the entry beside the desktop program is gone.
TEST(DesktopRestart, WithoutTheEntryItSaysWhyAndEnds) {
  DesktopSession s;
  const fs::path programs = s.home() / "programs";
  fs::create_directories(programs);
  // Copies, not links: a link made or removed changes the programs' change time, and every
  // other test's running program would then see its own file changed under it.
  fs::copy_file(zorvik_testing_bin(), programs / "zorvik-studio");
  fs::copy_file(ZORVIK_TESTING_DESKTOP_BIN, programs / "zorvik-studio-desktop");
  ASSERT_TRUE(s.start({"--demo"}, (programs / "zorvik-studio").string()));
  const auto pids = s.app_pids();
  ASSERT_EQ(pids.size(), 1u);
  fs::remove(programs / "zorvik-studio");
  s.run_sync("window.__ZORVIK__.process.relaunch(); return true;");
  const auto log = [&] { return read_text_file(s.home() / "app.log"); };
  EXPECT_TRUE(
      wait_until([&] { return log().find("[process] restart failed: ") != std::string::npos; }, kDesktopStepSeconds))
      << log();
  EXPECT_NE(log().find((programs / "zorvik-studio").string() + ": No such file or directory"), std::string::npos)
      << log();
  EXPECT_TRUE(wait_until([&] { return process_ended(pids[0]); }, kDesktopStepSeconds));
}

// Every command the allow table grants answers for real from both windows: with its own answer,
// or with the refusal of its missing arguments, never as a command this build lacks. Closing,
// exiting and restarting would end the session; they are tried elsewhere.
TEST(DesktopGrantedCommands, EveryGrantedCommandAnswersFromBothWindows) {
  DesktopSession s;
  ASSERT_TRUE(s.start({}));
  const std::set<std::string> ending = {"plugin:window|close", "plugin:process|exit", "plugin:process|restart"};
  const auto handles = s.window_handles();
  ASSERT_EQ(handles.size(), 2u);
  for (const auto& handle : handles) {
    s.switch_to(handle);
    ASSERT_TRUE(s.wait_for("return !!window.__ZORVIK__;"));
    std::vector<std::string> unavailable;
    for (const auto& [key, grants] : app::command_allow_table()) {
      if (ending.contains(key)) continue;
      const json answer = s.run_async(shell_call(key));
      ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << key << ": " << answer.dump();
      if (answer["ok"] == true) continue;
      const std::string text = answer["error"].is_string() ? answer["error"].get<std::string>() : "";
      EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << key;
      if (text.ends_with("not available in this build")) unavailable.push_back(key);
    }
    EXPECT_EQ(unavailable, std::vector<std::string>{}) << "not available in this build";
  }
}

}  // namespace
}  // namespace zorvik::test
