// The DevTools client and the session against Debian's chromium, started here behind the
// confinement proxy with a profile of the test's own under the test's X server, driven over the
// DevTools pipes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "browser_test_support.h"
#include "core/browser/browser_process_record.h"
#include "core/browser/devtools_client.h"
#include "support/x_session.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

class ChromiumDevTools : public testing::BrowserTest {
 protected:
  test::XvfbDisplay display{1280, 900};
  test::TempDir profile;
  PageTarget page;
  pid_t group = -1;

  void SetUp() override {
    testing::BrowserTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kChromium)) << "run scripts/install-deps.sh";
    auto proxy = start_browser_proxy();
    ASSERT_TRUE(proxy) << proxy.error().message;
    auto channel = platform::ChildChannel::create();
    ASSERT_TRUE(channel) << channel.error().message();
    platform::ChildSpec spec;
    spec.argv = {kChromium,
                 "--remote-debugging-pipe",
                 "--user-data-dir=" + profile.path().string(),
                 "--no-first-run",
                 "--no-default-browser-check",
                 "--disable-background-networking",
                 "--proxy-server=http://" + proxy->address(),
                 "--proxy-bypass-list=<-loopback>",
                 "--password-store=basic",
                 "--use-mock-keychain"};
    if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
    spec.argv.push_back("about:blank");
    spec.handed = {{channel->second.reading_descriptor(), 3}, {channel->second.writing_descriptor(), 4}};
    auto browser = platform::ChildProcess::start(spec);
    ASSERT_TRUE(browser) << browser.error().message();
    channel->second.close();
    group = browser->pid();
    auto devtools = DevToolsPipe::open(std::move(channel->first));
    ASSERT_TRUE(devtools) << devtools.error().message;
    register_browser_session(
        BrowserSession{std::move(*browser), std::move(*proxy), *foundation::begin_outbound_lease(), {}, *devtools, {}});
    // The command waits in the pipe until the browser has set itself up.
    auto found = discover_devtools_targets(*devtools);
    ASSERT_TRUE(found) << found.error().message;
    page = *found;
  }
  // The session made here has no process record for its end to find the profile by: what the
  // killed browser left in the shared temporary folder goes here.
  void TearDown() override {
    testing::BrowserTest::TearDown();
    remove_stale_browser_singleton(profile.path());
  }
};

TEST_F(ChromiumDevTools, EvaluationsAnswerWithTheirValueOrThePagesError) {
  struct Case {
    std::string expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1+2", "ok 3"},
      {"'a'", "ok a"},
      {"undefined", "page_error: script returned no value"},
      {"null", "ok null"},
      {"({list: [1, 'x'], flag: true})", R"(ok {"flag":true,"list":[1,"x"]})"},
      {"Promise.resolve(7)", "ok 7"},
      {"(() => { throw new Error('boom'); })()", "page_error: Error: boom"},
  };
  for (const auto& c : cases) {
    const auto value = cdp_runtime_evaluate(page, c.expression);
    std::string got = value ? "ok " + *value : value.error().code + ": " + value.error().message;
    if (!value && got.starts_with("page_error: Error: boom")) got = got.substr(0, 23);  // the stack follows
    EXPECT_EQ(got, c.expected) << c.expression;
  }
  EXPECT_EQ(usable_session_devtools(), page.devtools);
}

TEST_F(ChromiumDevTools, TheStopDuringAWaitEndsTheBrowserAndRefuses) {
  auto pending = std::async(std::launch::async, [this] { return cdp_runtime_evaluate(page, "new Promise(() => {})"); });
  ASSERT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  foundation::engage_input_halt("test stop", false);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto value = pending.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, "input_halted");
  EXPECT_EQ(value.error().message, "browser operation terminated by global halt");
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(testing::group_left_after_kill(group), std::vector<std::string>{});
  EXPECT_EQ(test::processes_with_command_line(profile.path().string()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace zorvik::browser
