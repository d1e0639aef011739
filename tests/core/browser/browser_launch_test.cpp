// Starting Debian's chromium as the managed browser under the test's X server: its command line,
// profile and audit line, the replaced session, the candidates refused, the port wait's timeout
// and the emergency stop before and after registration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "browser_test_support.h"
#include "core/browser/browser_launch.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "support/x_session.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The arguments a process shows; chromium rewrites its title into one text of the arguments
// separated by blanks (the test's paths have none).
std::vector<std::string> command_line_of(pid_t pid) {
  std::string raw = test::read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (raw.ends_with('\0')) raw.pop_back();
  const char separator = raw.find('\0') == std::string::npos ? ' ' : '\0';
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const std::size_t end = std::min(raw.find(separator, start), raw.size());
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// As root, chromium starts only without its sandbox.
std::vector<std::string> root_extras() {
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

bool proxy_task_running() {
  const auto names = platform::running_task_names();
  return std::find(names.begin(), names.end(), "browser-proxy") != names.end();
}

class BrowserLaunch : public testing::BrowserTest {
 protected:
  test::XvfbDisplay display{1280, 900};

  void SetUp() override {
    testing::BrowserTest::SetUp();
    test_seams::set_extra_browser_arguments(root_extras());
  }
  void TearDown() override {
    testing::BrowserTest::TearDown();
    test_seams::set_extra_browser_arguments({});
    test_seams::set_browser_candidates(std::nullopt);
    test_seams::set_devtools_port_wait(std::nullopt);
  }
  fs::path profile() const { return home.path() / ".zorvik-studio" / "browser-automation" / "profile"; }
  std::vector<pid_t> browsers() const { return test::processes_with_command_line(profile().string()); }
  // The browser's main process: the one this process started.
  pid_t main_browser() const {
    for (const pid_t pid : browsers()) {
      const std::string stat = test::read_text_file("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid()) return pid;
    }
    return -1;
  }
};

TEST_F(BrowserLaunch, ChromiumStartsBehindTheProxyWithItsOwnProfile) {
  auto port = start_managed_browser();
  ASSERT_TRUE(port) << port.error().code << ": " << port.error().message;
  EXPECT_EQ(usable_session_port(), *port);

  const pid_t main = main_browser();
  ASSERT_GT(main, 0);
  const auto argv = command_line_of(main);
  ASSERT_GE(argv.size(), 19u);
  EXPECT_EQ(argv[0], "/usr/lib/chromium/chromium");
  // Chromium rewrites its title with its switches first and the page last: the 17 switches in
  // order, the test's extras, then "about:blank".
  const auto expected = build_browser_command_line(profile(), "");
  ASSERT_EQ(expected.size(), 18u);
  for (std::size_t i = 0; i < 17; ++i) {
    if (expected[i] == "--proxy-server=http://")
      EXPECT_TRUE(argv[i + 1].starts_with("--proxy-server=http://127.0.0.1:")) << argv[i + 1];
    else
      EXPECT_EQ(argv[i + 1], expected[i]) << i;
  }
  auto tail = root_extras();
  tail.push_back("about:blank");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 18, argv.end()), tail);
  EXPECT_EQ(test::mode_of(profile()), 0700u);
  EXPECT_TRUE(fs::exists(profile() / "DevToolsActivePort"));
  const auto started = testing::audit_events(home.path(), "browser.session_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"], (Json{{"browser", "chromium"}}));
  EXPECT_EQ(started[0]["surface"], "browser_automation");

  // A second launch replaces the first: its group ends and its proxy stops.
  const std::string proxy_switch = argv[8];
  const auto first_proxy = static_cast<std::uint16_t>(std::stoi(proxy_switch.substr(proxy_switch.rfind(':') + 1)));
  ASSERT_TRUE(platform::connect_loopback(first_proxy));
  auto second = start_managed_browser();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(platform::connect_loopback(first_proxy));
  EXPECT_EQ(testing::group_left_after_kill(main), std::vector<std::string>{});
  EXPECT_EQ(usable_session_port(), *second);
}

TEST_F(BrowserLaunch, CandidatesThatCannotBeTrustedStopTheSearch) {
  const fs::path copy = home.path() / "real" / "chromium";
  fs::create_directories(copy.parent_path());
  fs::copy_file("/bin/true", copy);
  fs::create_directory_symlink("/usr/lib/chromium", home.path() / "linked");
  struct Case {
    std::vector<fs::path> candidates;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"/nonexistent/chrome", "/nonexistent/chromium"}, "browser_not_found: " + std::string(kBrowserNotFound)},
      {{home.path() / "linked" / "chromium", "/usr/lib/chromium/chromium"},
       "launch_failed: browser executable candidate must not contain symlink ancestors"},
      {{copy, "/usr/lib/chromium/chromium"}, "launch_failed: browser executable lacks a valid Authenticode signature"},
  };
  for (const auto& c : cases) {
    test_seams::set_browser_candidates(c.candidates);
    const auto port = start_managed_browser();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().code + ": " + port.error().message, c.expected);
    EXPECT_EQ(browsers(), std::vector<pid_t>{});
    EXPECT_FALSE(proxy_task_running());
  }
}

TEST_F(BrowserLaunch, ABrowserWithoutAPortTimesOutAndIsEnded) {
  test_seams::set_devtools_port_wait(1500ms);
  auto extras = root_extras();
  extras.push_back("--version");  // prints and exits at once, writing no port
  test_seams::set_extra_browser_arguments(extras);
  const auto port = start_managed_browser();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().code, "timeout");
  EXPECT_EQ(port.error().message, "browser did not expose a DevTools port within 20s");
  EXPECT_EQ(browsers(), std::vector<pid_t>{});
  EXPECT_TRUE(test::wait_until([] { return !proxy_task_running(); }, 5));
  EXPECT_FALSE(has_browser_session());
}

TEST_F(BrowserLaunch, TheStopDuringThePortWaitEndsTheBrowser) {
  auto launch = std::async(std::launch::async, [] { return start_managed_browser(); });
  // As soon as the browser runs, before it can have written its port.
  ASSERT_TRUE(test::wait_until([&] { return !browsers().empty(); }, 60));
  foundation::engage_input_halt("test stop", false);
  const auto port = launch.get();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().code, "input_halted");
  EXPECT_TRUE(test::wait_until([&] { return browsers().empty(); }, 10));
  EXPECT_FALSE(has_browser_session());
}

TEST_F(BrowserLaunch, TheStopAfterRegistrationEndsTheSession) {
  auto port = start_managed_browser();
  ASSERT_TRUE(port) << port.error().message;
  const pid_t main = main_browser();
  foundation::engage_input_halt("test stop", false);
  EXPECT_TRUE(test::wait_until([] { return !has_browser_session(); }, 10));
  EXPECT_EQ(testing::group_left_after_kill(main), std::vector<std::string>{});
  EXPECT_EQ(browsers(), std::vector<pid_t>{});
}

TEST(BrowserLaunchRules, DevToolsActivePortFirstLines) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"9222\r\n/devtools/browser/x", 9222},
      {" +9222 \n", 9222},
      {"0\n", 0},
      {"65535", 65535},
      {"-1\n", std::nullopt},
      {"70000\n", std::nullopt},
      {"", std::nullopt},
      {"\n9222", std::nullopt},
      {"92 22", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_devtools_active_port(text), expected) << text;
}

}  // namespace
}  // namespace zorvik::browser
