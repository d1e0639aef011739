// Starting Debian's chromium as the managed browser under the test's X server: its command line,
// profile, process record and audit line, no port of its own, the replaced session, the
// candidates refused, a browser that does not answer, the emergency stop before and after
// registration, the end of the browser with a killed application, the leftover of an
// earlier run ended at the next launch, and the folder a killed browser leaves in the shared
// temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "browser_test_support.h"
#include "core/browser/browser_launch.h"
#include "core/browser/browser_process_record.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"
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

// The listening TCP sockets (IPv4 and IPv6) that the processes hold, as "pid socket:[inode]":
// the tables of each process's own network namespace, read through its /proc entry, against the
// sockets among its open descriptors.
std::vector<std::string> listening_sockets_of(const std::vector<pid_t>& processes) {
  std::vector<std::string> found;
  for (const pid_t pid : processes) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> listening;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
      std::istringstream lines(test::read_text_file(proc / table));
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field(10);
        for (auto& f : field) fields >> f;
        if (field[3] == "0A") listening.insert("socket:[" + field[9] + "]");
      }
    }
    std::error_code error;
    for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
      std::error_code unreadable;
      const auto target = fs::read_symlink(it->path(), unreadable).string();
      if (listening.contains(target)) found.push_back(std::to_string(pid) + " " + target);
    }
  }
  return found;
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
    test_seams::set_devtools_start_wait(std::nullopt);
  }
  fs::path profile() const { return home.path() / ".zorvik-studio" / "browser-automation" / "profile"; }
  fs::path record() const { return profile() / kBrowserProcessRecordName; }
  std::vector<pid_t> browsers() const { return test::processes_with_command_line(profile().string()); }
  // Every process of the browser: those of its profile and those of its main process's group.
  std::vector<pid_t> browser_tree(pid_t main) const {
    std::set<pid_t> tree;
    for (const pid_t pid : browsers()) tree.insert(pid);
    for (const pid_t pid : testing::group_members(main)) tree.insert(pid);
    return {tree.begin(), tree.end()};
  }
  // The process the profile's record names, or -1.
  pid_t recorded_pid() const {
    const auto text = test::read_text_file(record());
    if (text.empty()) return -1;
    return Json::parse(text)["pid"].get<pid_t>();
  }
  // The folder the profile's "SingletonSocket" link names, or an empty path.
  fs::path singleton_folder() const {
    std::error_code error;
    const fs::path socket = fs::read_symlink(profile() / "SingletonSocket", error);
    return error ? fs::path() : socket.parent_path();
  }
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

TEST_F(BrowserLaunch, ChromiumStartsBehindTheProxyWithItsOwnProfileAndNoPort) {
  auto devtools = start_managed_browser();
  ASSERT_TRUE(devtools) << devtools.error().code << ": " << devtools.error().message;
  EXPECT_EQ(usable_session_devtools(), *devtools);

  const pid_t main = main_browser();
  ASSERT_GT(main, 0);
  const auto argv = command_line_of(main);
  ASSERT_GE(argv.size(), 19u);
  EXPECT_EQ(argv[0], "/usr/lib/chromium/chromium");
  // Chromium rewrites its title with its switches first and the page last: the 17 switches in
  // order, the test's extras, then "about:blank".
  const auto expected = build_browser_command_line(profile(), "");
  ASSERT_EQ(expected.size(), 18u);
  EXPECT_EQ(expected[0], "--remote-debugging-pipe");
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
  EXPECT_FALSE(fs::exists(profile() / "DevToolsActivePort"));
  const auto started = testing::audit_events(home.path(), "browser.session_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"], (Json{{"browser", "chromium"}}));
  EXPECT_EQ(started[0]["surface"], "browser_automation");

  // The record names the main process by its id and start time, for this user alone.
  EXPECT_EQ(test::mode_of(record()), 0600u);
  const Json recorded = Json::parse(test::read_text_file(record()));
  EXPECT_EQ(recorded["pid"], main);
  EXPECT_EQ(recorded["startTicks"], platform::process_facts(main)->start_ticks);

  // Nothing of the browser listens for connections.
  const auto tree = browser_tree(main);
  EXPECT_GE(tree.size(), 3u);
  EXPECT_EQ(listening_sockets_of(tree), std::vector<std::string>{});

  // A second launch replaces the first: its group ends and its proxy stops. Told to open a port
  // besides, it shows the look above finds one.
  const std::string proxy_switch = argv[8];
  const auto first_proxy = static_cast<std::uint16_t>(std::stoi(proxy_switch.substr(proxy_switch.rfind(':') + 1)));
  ASSERT_TRUE(platform::connect_loopback(first_proxy));
  auto extras = root_extras();
  extras.push_back("--remote-debugging-port=0");
  test_seams::set_extra_browser_arguments(extras);
  auto second = start_managed_browser();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(platform::connect_loopback(first_proxy));
  EXPECT_EQ(testing::group_left_after_kill(main), std::vector<std::string>{});
  EXPECT_EQ(usable_session_devtools(), *second);
  const pid_t second_main = main_browser();
  EXPECT_EQ(recorded_pid(), second_main);
  EXPECT_EQ(listening_sockets_of(browser_tree(second_main)).size(), 1u);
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
    const auto devtools = start_managed_browser();
    ASSERT_FALSE(devtools);
    EXPECT_EQ(devtools.error().code + ": " + devtools.error().message, c.expected);
    EXPECT_EQ(browsers(), std::vector<pid_t>{});
    EXPECT_FALSE(proxy_task_running());
  }
}

TEST_F(BrowserLaunch, ABrowserThatDoesNotAnswerIsEnded) {
  struct Case {
    std::string extra;
    std::optional<std::chrono::milliseconds> wait;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Prints its version and exits at once, its end of the pipes with it.
      {"--version", std::nullopt, "cdp_error: Browser.getVersion: the browser closed its DevTools connection"},
      {"", 1ms, "timeout: browser did not answer on DevTools within 20s"},
  };
  for (const auto& c : cases) {
    auto extras = root_extras();
    if (!c.extra.empty()) extras.push_back(c.extra);
    test_seams::set_extra_browser_arguments(extras);
    test_seams::set_devtools_start_wait(c.wait);
    const auto devtools = start_managed_browser();
    ASSERT_FALSE(devtools);
    EXPECT_EQ(devtools.error().code + ": " + devtools.error().message, c.expected);
    EXPECT_TRUE(test::wait_until([&] { return browsers().empty(); }, 10)) << c.expected;
    EXPECT_TRUE(test::wait_until([] { return !proxy_task_running(); }, 5));
    EXPECT_FALSE(has_browser_session());
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(BrowserLaunch, TheStopBeforeTheFirstAnswerEndsTheBrowser) {
  auto launch = std::async(std::launch::async, [] { return start_managed_browser(); });
  // As soon as the browser runs, before it can have answered.
  ASSERT_TRUE(test::wait_until([&] { return !browsers().empty(); }, 60));
  foundation::engage_input_halt("test stop", false);
  const auto devtools = launch.get();
  ASSERT_FALSE(devtools);
  EXPECT_EQ(devtools.error().code, "input_halted");
  EXPECT_TRUE(test::wait_until([&] { return browsers().empty(); }, 10));
  EXPECT_FALSE(has_browser_session());
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(BrowserLaunch, TheStopAfterRegistrationEndsTheSession) {
  auto devtools = start_managed_browser();
  ASSERT_TRUE(devtools) << devtools.error().message;
  const pid_t main = main_browser();
  const fs::path singleton = singleton_folder();
  ASSERT_FALSE(singleton.empty());
  ASSERT_TRUE(fs::is_directory(singleton));
  foundation::engage_input_halt("test stop", false);
  EXPECT_TRUE(test::wait_until([] { return !has_browser_session(); }, 10));
  EXPECT_EQ(testing::group_left_after_kill(main), std::vector<std::string>{});
  EXPECT_EQ(browsers(), std::vector<pid_t>{});
  EXPECT_FALSE((*devtools)->is_open());
  EXPECT_FALSE(fs::exists(record()));
  // The killed browser could not clear its folder in the shared temporary folder: the session's
  // end did.
  EXPECT_FALSE(fs::exists(singleton));
}

constexpr const char* kHolderVariable = "ZORVIK_TEST_BROWSER_HOLDER";

// The application of the next test: launches the browser from a thread that ends at once, as a
// tool's worker does, makes sure the browser outlived that thread, says so and waits to be
// killed. It runs under the parent's home and X server.
TEST(BrowserLaunchHolder, LaunchesFromAPassingThreadAndWaits) {
  if (std::getenv(kHolderVariable) == nullptr)
    GTEST_SKIP() << "run by BrowserLaunch.EveryBrowserProcessEndsWithAKilledApplication";
  test_seams::set_extra_browser_arguments(root_extras());
  std::optional<Result<std::shared_ptr<DevToolsPipe>>> started;
  std::thread([&started] { started.emplace(start_managed_browser()); }).join();
  ASSERT_TRUE(*started) << (*started).error().message;
  std::optional<Result<PageTarget>> page;
  ASSERT_TRUE(test::wait_until(
      [&] {
        page.emplace(discover_devtools_targets(usable_session_devtools()));
        return bool(*page);
      },
      60))
      << (*page).error().message;
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(300s);
}

TEST_F(BrowserLaunch, EveryBrowserProcessEndsWithAKilledApplication) {
  platform::ChildSpec spec;
  spec.argv = {fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=BrowserLaunchHolder.LaunchesFromAPassingThreadAndWaits"};
  spec.environment = platform::child_environment();
  spec.environment->push_back(std::string(kHolderVariable) + "=1");
  spec.stdout_mode = platform::ChildStream::pipe;
  auto holder = platform::ChildProcess::start(spec);
  ASSERT_TRUE(holder);
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (out.find("ready\n") == std::string::npos) {
    const auto seen =
        holder->pump_output([&out](platform::ChildOutput, std::string_view bytes) { out.append(bytes); }, until);
    ASSERT_FALSE(seen.exited) << out;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << out;
  }
  // The browser starts its helper processes on its own time.
  EXPECT_TRUE(test::wait_until([&] { return browsers().size() >= 3; }, 60)) << browsers().size();

  holder->kill_main();
  EXPECT_EQ(holder->wait(), (platform::ChildExit{-1, SIGKILL}));
  EXPECT_TRUE(test::wait_until([&] { return browsers().empty(); }, 5));
  std::vector<std::string> left;
  for (const pid_t pid : browsers()) left.push_back(test::read_text_file("/proc/" + std::to_string(pid) + "/cmdline"));
  EXPECT_EQ(left, std::vector<std::string>{});

  // What the killed browser left in the shared temporary folder goes at the next launch.
  const fs::path singleton = singleton_folder();
  ASSERT_FALSE(singleton.empty());
  ASSERT_TRUE(fs::is_directory(singleton));
  auto devtools = start_managed_browser();
  ASSERT_TRUE(devtools) << devtools.error().message;
  EXPECT_FALSE(fs::exists(singleton));
  EXPECT_NE(singleton_folder(), singleton);
}

// A process of its own session and group whose parent has already exited, as a browser left by a
// killed application is: `command` run in the background by a shell that ends at once.
pid_t start_orphan(const std::string& command) {
  const auto started = test::run_ok({"/bin/sh", "-c", "setsid " + command + " </dev/null >/dev/null 2>&1 & echo $!"});
  return static_cast<pid_t>(std::stol(started));
}

TEST_F(BrowserLaunch, ABrowserAnEarlierRunLeftIsEndedAtTheNextLaunchAndNothingElse) {
  const pid_t sleeper = start_orphan("/bin/sleep 300");
  test::TempDir other_profile;
  std::string chromium =
      "/usr/lib/chromium/chromium --user-data-dir=" + other_profile.path().string() + " --no-first-run";
  for (const auto& extra : root_extras()) chromium += " " + extra;
  const pid_t leftover = start_orphan(chromium + " about:blank");
  ASSERT_TRUE(test::wait_until(
      [&] { return test::processes_with_command_line(other_profile.path().string()).size() >= 3; }, 60));
  const auto sleeper_facts = platform::process_facts(sleeper);
  const auto leftover_facts = platform::process_facts(leftover);
  ASSERT_TRUE(sleeper_facts && leftover_facts);
  ASSERT_NE(sleeper_facts->parent, ::getpid());
  ASSERT_EQ(leftover_facts->group, leftover);

  struct Case {
    std::string what;
    pid_t pid;
    std::uint64_t start_ticks;
    unsigned mode;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"another program", sleeper, sleeper_facts->start_ticks, 0600, false},
      {"another start time", leftover, leftover_facts->start_ticks + 1, 0600, false},
      {"a record others may change", leftover, leftover_facts->start_ticks, 0644, false},
      {"the browser left behind", leftover, leftover_facts->start_ticks, 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::create_private_directories(profile()));
    test::write_private_file(record(), json_text(Json{{"pid", c.pid}, {"startTicks", c.start_ticks}}));
    fs::permissions(record(), static_cast<fs::perms>(c.mode));
    auto devtools = start_managed_browser();
    ASSERT_TRUE(devtools) << devtools.error().message;
    EXPECT_EQ(test::process_ended(c.pid), c.ends);
    EXPECT_EQ(recorded_pid(), main_browser());
  }
  // The whole group went with it.
  EXPECT_EQ(testing::group_left_after_kill(leftover), std::vector<std::string>{});
  EXPECT_FALSE(test::process_ended(sleeper));
  ::kill(sleeper, SIGKILL);
  // The leftover ran on a profile of its own here, so the launch could not clear its folder.
  EXPECT_TRUE(test::wait_until([&] { return remove_stale_browser_singleton(other_profile.path()); }, 5));
}

// A profile whose "SingletonSocket" link names a folder beside it, as a killed browser leaves them.
// Only a folder of this user's alone, holding the two names the browser puts there, goes, and only
// once the process its lock names no longer runs.
TEST(BrowserSingletonLeftover, OnlyTheFolderOfABrowserThatIsGoneIsRemoved) {
  // Above the largest process id the kernel gives.
  const std::string gone = "host-1073741822";
  const std::string running = "host-" + std::to_string(::getpid());
  struct Case {
    std::string what;
    std::string lock;  // empty: no lock
    unsigned mode;
    std::vector<std::string> names;
    bool link_to_link;  // the link names a link to the folder
    bool removed;
  };
  const std::vector<Case> cases = {
      {"left by a browser that is gone", gone, 0700, {"SingletonSocket", "SingletonCookie"}, false, true},
      {"with no lock at all", "", 0700, {"SingletonSocket"}, false, true},
      {"of a browser that still runs", running, 0700, {"SingletonSocket", "SingletonCookie"}, false, false},
      {"with a lock that names no process", "host-x1", 0700, {"SingletonSocket"}, false, false},
      {"holding something else too", gone, 0700, {"SingletonSocket", "notes.txt"}, false, false},
      {"others may enter", gone, 0755, {"SingletonSocket"}, false, false},
      {"reached through a link", gone, 0700, {"SingletonSocket"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    const fs::path folder = dir.path() / "org.test.Browser.abc123";
    fs::create_directory(profile);
    fs::create_directory(folder);
    for (const auto& name : c.names) test::write_private_file(folder / name, "");
    fs::permissions(folder, static_cast<fs::perms>(c.mode));
    fs::path named = folder;
    if (c.link_to_link) {
      named = dir.path() / "elsewhere";
      fs::create_directory_symlink(folder, named);
    }
    fs::create_symlink(named / "SingletonSocket", profile / "SingletonSocket");
    if (!c.lock.empty()) fs::create_symlink(c.lock, profile / "SingletonLock");
    EXPECT_EQ(remove_stale_browser_singleton(profile), c.removed);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    if (!c.removed) {
      for (const auto& name : c.names) EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
  }
}

}  // namespace
}  // namespace zorvik::browser
