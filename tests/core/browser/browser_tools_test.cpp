// browser.navigate, browser.snapshot, browser.extract and browser.closePage whole, through the
// broker's typed entry against Debian's chromium and the fixture pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "browser_fixture.h"
#include "core/browser/browser_tools.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_gate.h"
#include "core/web/browser_url.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;

// The tests read refusals as one string, the error's code behind a local_tool_ prefix and then its
// message: no_session from the session slot shows up here as "local_tool_no_session: ...".
class BrowserTools : public testing::BrowserCall {};

// The refusal for a host name that resolves to a forbidden address. Addresses written directly in
// the URL are refused with web::kLocalNetworkRefusal instead, so the two texts tell which check
// answered.
const std::string kPrivate =
    "local_tool_invalid_args: destination resolves to localhost, private, link-local, multicast, or metadata space";

// Compares the two views of one page, the answer given to the caller and the fuller snapshot kept
// by the host, and then navigates again to show that the same browser and connection serve both
// pages.
TEST_F(BrowserTools, NavigateAnswersTheSnapshotAndReusesTheOpenBrowser) {
  const Json shop = navigate("/shop");
  EXPECT_EQ(shop["url"], url("/shop"));
  EXPECT_EQ(shop["title"], "Shop");
  // Refs count from 0 in the order listed. Of the facts about a control, the answer carries only
  // the secret mark. What makes it sensitive, a submit button or a download stays in the host's
  // copy.
  EXPECT_EQ(shop["elements"], Json::parse(R"([
    {"ref":0,"tag":"a","name":"Next page"}, {"ref":1,"tag":"a","name":"Elsewhere"},
    {"ref":2,"tag":"input","name":"Search"}, {"ref":3,"tag":"input","type":"password","name":"pw","secret":true},
    {"ref":4,"tag":"input","name":"card_number"}, {"ref":5,"tag":"input","name":"x1"},
    {"ref":6,"tag":"input","name":"spinner"}, {"ref":7,"tag":"button","name":"Send"},
    {"ref":8,"tag":"button","name":"Loose"}, {"ref":9,"tag":"a","name":"Get"}, {"ref":10,"tag":"button","name":"Get"}
  ])"));
  EXPECT_EQ(shop["elementCount"], 11);
  EXPECT_FALSE(shop.contains("safety"));
  EXPECT_EQ(last_records(1), "completed:dispatch_completed\n");

  // The host's copy keeps what decides later whether an action is routine.
  const auto latest = latest_snapshot();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->url, url("/shop"));
  EXPECT_EQ(latest->origin, origin());
  ASSERT_EQ(latest->elements.size(), 11u);
  std::vector<std::string> facts;
  // Packs each element into four flags and its link's origin: S secret, s sensitive, u submit, d
  // download, with a dash for each that is unset. The password field becomes "Ss-- none".
  for (const auto& e : latest->elements)
    facts.push_back(std::string(e.secret ? "S" : "-") + (e.sensitive ? "s" : "-") + (e.submit ? "u" : "-") +
                    (e.download ? "d" : "-") + " " + e.hrefOrigin.value_or("none"));
  // Entries follow the refs above. Ref 7, "Send", submits while ref 8, "Loose", does not, and refs
  // 9 and 10 are both downloads although one is a link and the other a button.
  EXPECT_EQ(facts, (std::vector<std::string>{"---- " + origin(), "---- " + origin("other.test"), "---- none",
                                             "Ss-- none", "-s-- none", "-s-- none", "---- none", "--u- none",
                                             "---- none", "---d " + origin(), "---d " + origin()}));

  const auto navigated = audit_lines("browser.navigated");
  ASSERT_EQ(navigated.size(), 1u);
  EXPECT_EQ(navigated[0]["details"], (Json{{"url", url("/shop")}}));
  EXPECT_EQ(navigated[0]["surface"], "browser_automation");

  // The connection and the process ids are taken before the second navigation, so a browser that
  // was quietly restarted would show up as a difference in either.
  const auto devtools = usable_session_devtools();
  const auto running = browsers();
  ASSERT_TRUE(devtools);
  EXPECT_EQ(navigate("/next")["title"], "Next");
  EXPECT_EQ(usable_session_devtools(), devtools);
  EXPECT_EQ(browsers(), running) << "the open browser was reused";
  // Two navigations have run by now, yet only the one that opened the browser is recorded as a
  // session start.
  EXPECT_EQ(audit_lines("browser.session_started").size(), 1u);
}

TEST_F(BrowserTools, SnapshotsListVisibleControlsOnlyUpToTheLimit) {
  const Json many = navigate("/many");
  // The list stops at 200 elements, and because refs start at 0 the last of them is 199.
  EXPECT_EQ(many["elementCount"], 200);
  EXPECT_EQ(many["elements"].back()["ref"], 199);
  EXPECT_EQ(many["elements"].back()["name"], "b199");

  const Json hidden = navigate("/hidden");
  EXPECT_EQ(hidden["elements"], Json::parse(R"([{"ref":0,"tag":"button","name":"v0"},
                                                {"ref":1,"tag":"button","name":"v1"}])"));

  // The page the assistant may not send the browser to, reached by the page itself.
  const auto page = discover_devtools_targets(usable_session_devtools());
  ASSERT_TRUE(page);
  // Sent straight over DevTools, since about:blank has to be reached without going through
  // browser.navigate.
  ASSERT_TRUE(cdp_session_call(*page, "Page.navigate", Json{{"url", "about:blank"}}));
  // The reply to Page.navigate does not mean the new document is in place, so the address is
  // polled before the snapshot is taken.
  ASSERT_TRUE(test::wait_until([&] { return evaluate("location.href") == "about:blank"; }, 10));
  EXPECT_EQ(completed("browser.snapshot", Json::object()),
            Json::parse(R"({"url":"about:blank","title":"","elements":[],"elementCount":0})"));
}

// Refusals are checked twice: with no browser, where none may be started, and with a page open,
// where the kept snapshot and the remembered scan must survive unchanged.
TEST_F(BrowserTools, RefusedDestinationsStartNothingAndForgetNothing) {
  EXPECT_EQ(error_of("browser.navigate", Json{{"url", url("/shop", "private.test")}}), kPrivate);
  EXPECT_EQ(error_of("browser.navigate", Json{{"url", "http://127.1:8080/"}}),
            "local_tool_invalid_args: " + std::string(web::kLocalNetworkRefusal));
  // A cloud's metadata address in shared address space: refused by the URL rule itself.
  EXPECT_EQ(error_of("browser.navigate", Json{{"url", "http://100.100.100.200/latest/meta-data"}}),
            "local_tool_invalid_args: " + std::string(web::kLocalNetworkRefusal));
  EXPECT_FALSE(has_browser_session());
  EXPECT_EQ(browsers(), std::vector<pid_t>{});

  navigate("/shop");
  const auto kept = latest_snapshot();
  const foundation::LastScan remembered{"earlier page", foundation::ScanSeverity::high};
  // The scan of this text is expected to come out as high, matching the severity in `remembered`.
  // The comparison at the end covers both text and severity.
  foundation::remember_last_scan(remembered.text, foundation::scan_prompt_injection("rm -rf /", "browser_page"));
  EXPECT_EQ(error_of("browser.navigate", Json{{"url", url("/next", "private.test")}}), kPrivate);
  EXPECT_EQ(latest_snapshot(), kept);
  EXPECT_EQ(foundation::last_scan(), remembered);
}

TEST_F(BrowserTools, APageThatNeverLoadsTimesOutAndTheStopEndsTheWaitAtOnce) {
  // A short limit keeps the timeout half of the test quick.
  test_seams::set_page_load_wait(2s);
  navigate("/next");
  EXPECT_EQ(error_of("browser.navigate", Json{{"url", url("/never")}}),
            "local_tool_timeout: the page did not finish loading");
  EXPECT_TRUE(usable_session_devtools()) << "the session stays open";

  // Drops the short limit again. With 2 seconds still in force, the next navigation could end by
  // timing out rather than by the stop.
  test_seams::set_page_load_wait(std::nullopt);
  // The navigation blocks until it ends, so it runs on another thread while this one engages the
  // stop.
  auto pending = std::async(std::launch::async, [this] {
    return error_of("browser.navigate", Json{{"url", url("/never")}});
  });
  // Still pending after 1.5 seconds means the call is really waiting when the stop arrives.
  ASSERT_EQ(pending.wait_for(1500ms), std::future_status::timeout);
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("test stop", false);
  // The 10 second wait only keeps a stuck call from being read too early. The real demand is the
  // next check, under 3 seconds from the stop.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 3s);
  EXPECT_EQ(pending.get(), "local_tool_input_halted: browser operation terminated by global halt");
  EXPECT_TRUE(test::wait_until([&] { return browsers().empty(); }, 10)) << "the stop ended the browser";
}

// Covers the gate's two outcomes: a medium finding lets the page through with a safety note, while
// a high one withholds it. Both are remembered under the page's address.
TEST_F(BrowserTools, TheGateFlagsWithholdsAndForgetsPageText) {
  const Json flagged = navigate("/flagged");
  ASSERT_TRUE(flagged.contains("safety"));
  EXPECT_EQ(flagged["safety"]["flagged"], true);
  EXPECT_EQ(foundation::last_scan(), (foundation::LastScan{url("/flagged"), foundation::ScanSeverity::medium}));
  // The same page, clean now: a new snapshot empties what was remembered.
  evaluate("document.title = 'Calm'");
  // Replacing the title alone makes the page clean, so the title is among the text that is
  // scanned.
  EXPECT_FALSE(completed("browser.snapshot", Json::object()).contains("safety"));
  EXPECT_EQ(foundation::last_scan(), std::nullopt);

  EXPECT_EQ(error_of("browser.navigate", Json{{"url", url("/blocked")}}),
            "local_tool_refused: " + std::string(kWithheldPageMessage));
  const auto latest = latest_snapshot();
  ASSERT_TRUE(latest) << "the refused page's snapshot stays for the click and fill checks";
  EXPECT_EQ(latest->url, url("/blocked"));
  EXPECT_EQ(foundation::last_scan(), (foundation::LastScan{url("/blocked"), foundation::ScanSeverity::high}));
}

TEST_F(BrowserTools, ExtractReadsBoundedTextAndCloseEndsEverything) {
  struct Case {
    std::string path;
    std::size_t chars;
    bool truncated;
  };
  // Truncation is reported as soon as the count reaches 20000, and 19999 is the longest text
  // reported as whole.
  for (const auto& c :
       std::vector<Case>{{"/text?n=20000", 20000, true}, {"/text?n=19999", 19999, false}, {"/astral", 10000, false}}) {
    navigate(c.path);
    const Json text = completed("browser.extract", Json::object());
    EXPECT_EQ(text["chars"], c.chars) << c.path;
    EXPECT_EQ(text["truncated"], c.truncated) << c.path;
    EXPECT_EQ(text["url"], url(c.path));
  }
  navigate("/lines");
  EXPECT_EQ(completed("browser.extract", Json::object())["text"], "a\n\nb\n\nc");
  navigate("/svg");
  // A page without readable text is still a success: the title comes back with an empty text and a
  // count of 0.
  EXPECT_EQ(completed("browser.extract", Json::object()),
            (Json{{"url", url("/svg")}, {"title", "Pic"}, {"text", ""}, {"chars", 0}, {"truncated", false}}));

  // The stop refuses before the session is looked up (the broker's own gate would answer first).
  foundation::engage_input_halt("test stop", false);
  // Called directly, so the code comes without the local_tool_ prefix. It must be input_halted and
  // not no_session, whatever has become of the session by then.
  const auto halted = execute_browser_extract();
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, "input_halted");
  // The halt must be lifted before the next navigation, which would otherwise be refused.
  testing::release_halt();

  navigate("/next");
  foundation::remember_last_scan("x", foundation::scan_prompt_injection("rm -rf /", "browser_page"));
  EXPECT_EQ(completed("browser.closePage", Json::object()), (Json{{"closed", true}}));
  EXPECT_EQ(latest_snapshot(), std::nullopt);
  EXPECT_EQ(foundation::last_scan(), std::nullopt);
  // The count covers the whole test, including the earlier stop, so the close just made accounts
  // for the only such event.
  EXPECT_EQ(audit_lines("browser.session_closed").size(), 1u);
  EXPECT_EQ(browsers(), std::vector<pid_t>{});
  const auto tasks = platform::running_task_names();
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "browser-proxy"), 0) << "the proxy was stopped";

  EXPECT_EQ(error_of("browser.extract", Json::object()),
            "local_tool_no_session: no browser session is open. Call browser.navigate first.");
  // Closing with nothing open still clears the remembered scan, but it answers false and adds no
  // second event to the log.
  foundation::remember_last_scan("x", foundation::scan_prompt_injection("rm -rf /", "browser_page"));
  EXPECT_EQ(completed("browser.closePage", Json::object()), (Json{{"closed", false}}));
  EXPECT_EQ(foundation::last_scan(), std::nullopt);
  EXPECT_EQ(audit_lines("browser.session_closed").size(), 1u);
}

}  // namespace
}  // namespace zorvik::browser
