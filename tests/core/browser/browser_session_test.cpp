// The session slot with a stand-in browser (a shell that leaves a child running in its group,
// both holding the DevTools pipes): no session, a browser that exited or ended its DevTools
// connection, a lease gone stale, and the release that leaves nothing of the browser's group
// behind.
#include <gtest/gtest.h>

#include <signal.h>

#include "browser_test_support.h"
#include "core/foundation/last_scan.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;

// The shell puts one sleep in the background and then becomes the other through exec, so the pid
// that was started stays the main process. The group settles at two members, and both inherit
// descriptors 3 and 4.
constexpr const char* kStandIn = "/bin/sleep 300 & exec /bin/sleep 301";

class BrowserSessionTest : public testing::BrowserTest {
 protected:
  // A session of a stand-in browser given the far ends of the DevTools pipes, running `script`.
  BrowserSession make_session(foundation::OutboundLease lease, const char* script = kStandIn) {
    // The checks in here are EXPECT_ because ASSERT_ returns without a value, which does not
    // compile in a function that returns a session.
    auto proxy = start_browser_proxy();
    EXPECT_TRUE(proxy);
    auto channel = platform::ChildChannel::create();
    EXPECT_TRUE(channel);
    platform::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    // The child reads commands on 3 and writes answers on 4, the same numbers Chromium uses with
    // --remote-debugging-pipe.
    spec.handed = {{channel->second.reading_descriptor(), 3}, {channel->second.writing_descriptor(), 4}};
    auto browser = platform::ChildProcess::start(spec);
    EXPECT_TRUE(browser);
    // The child has its own copies by now. Were this process to keep the far ends open, the pipe
    // would never reach its end when the browser closes its side, and is_open() could not turn
    // false.
    channel->second.close();
    auto devtools = DevToolsPipe::open(std::move(channel->first));
    EXPECT_TRUE(devtools);
    return BrowserSession{std::move(*browser), std::move(*proxy), std::move(lease), {}, *devtools, {}};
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

// Follows one exit through everything the session owns: the surviving child in the group, the
// proxy's port, the DevTools pipe and the watcher.
TEST_F(BrowserSessionTest, AnExitedBrowserIsReleasedWithItsGroupProxyAndWatcher) {
  auto session = make_session(*foundation::begin_outbound_lease());
  const pid_t group = session.browser.pid();
  const std::uint16_t proxy_port = session.proxy.port;
  const auto devtools = session.devtools;
  register_browser_session(std::move(session));
  // Waiting for the watcher to appear first gives the last check its meaning: a watcher that had
  // not started yet would also count as not running.
  ASSERT_TRUE(test::wait_until(watcher_running, 5));
  EXPECT_EQ(usable_session_devtools(), devtools);
  // Both sleeps must exist before the signal. Sent earlier, it could end the shell before it had
  // started its child, and nothing would be left in the group to clean up.
  ASSERT_TRUE(test::wait_until([&] { return testing::group_members(group).size() == 2; }, 5));

  // The main process exits, as when the user closes the window; its child stays in the group.
  ::kill(group, SIGTERM);
  // The signal went to a positive pid, so it reached the main process alone. group_members skips
  // zombies, so the exited process drops out of the count even before it is reaped.
  ASSERT_TRUE(test::wait_until([&] { return testing::group_members(group).size() == 1; }, 5));
  EXPECT_EQ(usable_session_devtools(), nullptr);
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
  EXPECT_FALSE(platform::connect_loopback(proxy_port));
  EXPECT_FALSE(devtools->is_open());
  EXPECT_TRUE(test::wait_until([] { return !watcher_running(); }, 5));
}

// A browser that runs on without its DevTools connection can no longer be driven.
TEST_F(BrowserSessionTest, ABrowserThatEndedItsDevToolsConnectionIsReleased) {
  // This script closes 3 and 4 before exec, so a live process remains with no end of the pipes.
  // That separates a lost connection from an exit.
  auto session = make_session(*foundation::begin_outbound_lease(), "exec 3<&- 4>&-; exec /bin/sleep 300");
  const pid_t group = session.browser.pid();
  const auto devtools = session.devtools;
  register_browser_session(std::move(session));
  // The end of the stream is noticed in the background, so the test waits for it before asking
  // whether the session is usable.
  ASSERT_TRUE(test::wait_until([&devtools] { return !devtools->is_open(); }, 5));
  EXPECT_EQ(usable_session_devtools(), nullptr);
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
}

TEST_F(BrowserSessionTest, AStaleLeaseMakesTheSessionUnusableBeforeAnyWatcherActs) {
  // The order makes the case: the lease is taken first, then the stop is engaged and released. No
  // halt is in force when the session is checked, and the outdated lease is the only thing wrong
  // with it.
  auto stale = *foundation::begin_outbound_lease();
  foundation::engage_input_halt("test stop", false);
  testing::release_halt();
  auto session = make_session(std::move(stale));
  const pid_t group = session.browser.pid();
  // Stored without a watcher: only the usability check can find the stale lease.
  store_browser_session(std::move(session));

  // A stale session gets the same no_session code as an empty slot, and the check itself empties
  // the slot and ends the group.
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
  // A high severity result is remembered first, so that finding nothing at the end shows it was
  // cleared.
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

  // The second browser is started while the first is still registered, so both run side by side
  // until the second is registered.
  auto second = make_session(*foundation::begin_outbound_lease());
  const auto second_devtools = second.devtools;
  register_browser_session(std::move(second));
  EXPECT_EQ(testing::group_left_after_kill(first_group), std::vector<std::string>{});
  EXPECT_FALSE(platform::connect_loopback(first_proxy));
  // The slot must now hold the second session's own connection, so releasing the first must not
  // have touched its successor.
  EXPECT_EQ(usable_session_devtools(), second_devtools);
}

// Needs no fixture, since the refusal is made from the reason alone. Code and message are joined
// so that one comparison covers both.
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
