// The session slot with a stand-in browser (a shell that leaves a child running in its group):
// no session, a browser that exited, a lease gone stale, and the release that leaves nothing of
// the browser's group behind.
#include <gtest/gtest.h>

#include <signal.h>

#include "browser_test_support.h"
#include "core/foundation/last_scan.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;

platform::ChildProcess stand_in_browser() {
  platform::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "/bin/sleep 300 & exec /bin/sleep 301"};
  return std::move(*platform::ChildProcess::start(spec));
}

class BrowserSessionTest : public testing::BrowserTest {
 protected:
  BrowserSession make_session(foundation::OutboundLease lease) {
    auto proxy = start_browser_proxy();
    EXPECT_TRUE(proxy);
    return BrowserSession{stand_in_browser(), std::move(*proxy), std::move(lease), {}, 9222};
  }
  static bool watcher_running() {
    const auto names = platform::running_task_names();
    return std::find(names.begin(), names.end(), "browser-session-watch") != names.end();
  }
};

TEST_F(BrowserSessionTest, WithoutASessionToolsAreToldToNavigateFirst) {
  const auto session = require_browser_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, "no_session");
  EXPECT_EQ(session.error().message, "no browser session is open. Call browser.navigate first.");
}

TEST_F(BrowserSessionTest, AnExitedBrowserIsReleasedWithItsGroupProxyAndWatcher) {
  auto session = make_session(*foundation::begin_outbound_lease());
  const pid_t group = session.browser.pid();
  const std::uint16_t proxy_port = session.proxy.port;
  register_browser_session(std::move(session));
  ASSERT_TRUE(test::wait_until(watcher_running, 5));
  EXPECT_EQ(usable_session_port(), 9222);
  ASSERT_TRUE(test::wait_until([&] { return testing::group_members(group).size() == 2; }, 5));

  // The main process exits, as when the user closes the window; its child stays in the group.
  ::kill(group, SIGTERM);
  ASSERT_TRUE(test::wait_until([&] { return testing::group_members(group).size() == 1; }, 5));
  EXPECT_EQ(usable_session_port(), std::nullopt);
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
  EXPECT_FALSE(platform::connect_loopback(proxy_port));
  EXPECT_TRUE(test::wait_until([] { return !watcher_running(); }, 5));
}

TEST_F(BrowserSessionTest, AStaleLeaseMakesTheSessionUnusableBeforeAnyWatcherActs) {
  auto stale = *foundation::begin_outbound_lease();
  foundation::engage_input_halt("test stop", false);
  testing::release_halt();
  auto session = make_session(std::move(stale));
  const pid_t group = session.browser.pid();
  // Stored without a watcher: only the usability check can find the stale lease.
  store_browser_session(std::move(session));

  const auto required = require_browser_session();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, "no_session");
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
}

TEST_F(BrowserSessionTest, TheStopEndsTheRegisteredSessionAndForgetsTheLastScan) {
  auto session = make_session(*foundation::begin_outbound_lease());
  const pid_t group = session.browser.pid();
  register_browser_session(std::move(session));
  foundation::ScanReport flagged;
  flagged.severity = foundation::ScanSeverity::high;
  foundation::remember_last_scan("page", flagged);

  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
  EXPECT_TRUE(test::wait_until([] { return !has_browser_session(); }, 5));
  EXPECT_EQ(foundation::last_scan(), std::nullopt);
}

TEST_F(BrowserSessionTest, AReplacedSessionIsReleasedBeforeTheNewOneIsStored) {
  auto first = make_session(*foundation::begin_outbound_lease());
  const pid_t first_group = first.browser.pid();
  const std::uint16_t first_proxy = first.proxy.port;
  register_browser_session(std::move(first));

  register_browser_session(make_session(*foundation::begin_outbound_lease()));
  EXPECT_EQ(testing::group_left_after_kill(first_group), std::vector<std::string>{});
  EXPECT_FALSE(platform::connect_loopback(first_proxy));
  EXPECT_EQ(usable_session_port(), 9222);
}

TEST(BrowserHaltRefusals, EachReasonHasItsCodeAndText) {
  const auto text = [](foundation::OutboundStop reason) {
    const auto error = browser_halt_refusal(reason);
    return error.code + ": " + error.message;
  };
  EXPECT_EQ(text(foundation::OutboundStop::halted), "input_halted: browser operation terminated by global halt");
  EXPECT_EQ(text(foundation::OutboundStop::approval_pending),
            "approval_pending: browser operation terminated while human approval is pending");
  EXPECT_EQ(text(foundation::OutboundStop::lease_expired),
            "input_cancelled: browser operation cancelled because its global execution lease expired");
}

}  // namespace
}  // namespace zorvik::browser
