// The DevTools client over real pipes against a peer that plays the browser's side: target lists,
// page sessions, replies among events and noise, errors, endings, silence, and messages beyond
// their bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "browser_test_support.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "pipe_peer.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;
using testing::attaching;
using testing::PipePeer;

// Runs the client against a PipePeer whose script receives commands and writes whatever replies a
// test needs. The calls go through peer.devtools() for the browser or peer.page() for one page,
// and the verdict overloads flatten the outcome to a single line for comparison. Afterwards
// peer.commands() shows what the client really sent, including ids and sessions. Tests that depend
// on how long the client waits set that wait before they start a call, and the fixture clears it
// afterwards.
const Json kTargets = Json::parse(R"({"targetInfos": [
  {"targetId": "SW", "type": "service_worker", "url": "https://a.test/sw.js"},
  {"targetId": "UI", "type": "browser_ui", "url": "chrome://omnibox-popup.top-chrome/"},
  {"targetId": "NEWTAB", "type": "page", "url": "chrome://newtab/"},
  {"targetId": "SHOP", "type": "page", "url": "https://shop.test/"}
]})");

// Code and message are joined, so one comparison covers both: a failure reads "timeout: M.x timed
// out", a success "ok " and the value.
std::string verdict(const Result<std::string>& result) {
  return result ? "ok " + *result : result.error().code + ": " + result.error().message;
}
// A chosen target is reduced to its id; its other fields take no part in the comparisons.
std::string verdict(const Result<PageTarget>& result) {
  return result ? "ok " + result->id : result.error().code + ": " + result.error().message;
}
// The value is written as JSON text, so an empty object reads "ok {}" and a null result "ok null".
std::string verdict(const Result<Json>& result) {
  return result ? "ok " + json_text(*result) : result.error().code + ": " + result.error().message;
}

// A browser whose target lists are `lists` in turn (the last one again once they run out).
PipePeer::Script lists_targets(std::vector<Json> lists) {
  // The lists are moved into the closure, which keeps them alive for as long as the script exists.
  return [lists = std::move(lists)](PipePeer& peer) {
    std::size_t served = 0;
    while (auto command = peer.next_command()) {
      // Other commands get no answer. With four lists, requests one to four get indexes 0 to 3 and
      // a fifth gets 3 again. At least one list is required, because size() - 1 wraps around on an
      // empty vector.
      if ((*command)["method"] == "Target.getTargets")
        peer.reply(*command, lists[std::min(served++, lists.size() - 1)]);
    }
  };
}

class DevToolsClientTest : public testing::BrowserTest {
 protected:
  // The wait is set outside the fixture object, so an override left in place would carry over into
  // the next test.
  void TearDown() override {
    test_seams::set_devtools_wait(std::nullopt);
    testing::BrowserTest::TearDown();
  }
};

TEST_F(DevToolsClientTest, TheFirstDrivablePageIsChosen) {
  const std::string no_page = "no_session: the automation browser has no open page";
  // Wraps one target in the shape of a Target.getTargets reply. Json::array keeps it a list of
  // one, which is what the search expects under targetInfos.
  const auto one = [](std::string_view target) { return Json{{"targetInfos", Json::array({Json::parse(target)})}}; };
  // Three entries have to be passed over first. The worker has an https address but the wrong
  // type, and the new tab page has the right type but a chrome: address.
  EXPECT_EQ(verdict(choose_page_target(kTargets)), "ok SHOP");
  EXPECT_EQ(verdict(choose_page_target(one(R"({"targetId":"B","type":"page","url":"about:blank"})"))), "ok B");
  EXPECT_EQ(verdict(choose_page_target(one(R"({"targetId":"H","type":"page","url":"http://x/"})"))), "ok H");
  EXPECT_EQ(verdict(choose_page_target(one(R"({"targetId":"N","type":"page","url":"chrome://newtab/"})"))), no_page);
  // The type page is not enough: a file: address is refused just as chrome: is, while http:,
  // https: and about:blank pass.
  EXPECT_EQ(verdict(choose_page_target(one(R"({"targetId":"F","type":"page","url":"file:///etc/passwd"})"))), no_page);
  // The first drivable page without an id ends the search.
  EXPECT_EQ(verdict(choose_page_target(Json::parse(R"({"targetInfos":[{"type":"page","url":"http://x/"},)"
                                                   R"({"targetId":"B","type":"page","url":"about:blank"}]})"))),
            no_page);
  // A number in place of the id counts as no id, although the address would pass.
  EXPECT_EQ(verdict(choose_page_target(one(R"({"targetId":7,"type":"page","url":"about:blank"})"))), no_page);
  // From here the reply itself has the wrong shape: an object where the list belongs, an array at
  // the top, then null. These must read as no open page and must not throw.
  EXPECT_EQ(verdict(choose_page_target(Json::parse(R"({"targetInfos":{"type":"page"}})"))), no_page);
  EXPECT_EQ(verdict(choose_page_target(Json::array())), no_page);
  EXPECT_EQ(verdict(choose_page_target(Json(nullptr))), no_page);
}

// While a navigation commits, the browser lists the page with an empty address.
TEST_F(DevToolsClientTest, APageWhoseNavigationIsCommittingIsReadAgainUntilItShowsItsAddress) {
  // Right type and a usable id, so the empty address is all that keeps this page from being
  // chosen.
  const Json in_transit = Json::parse(R"({"targetInfos":[{"targetId":"SHOP","type":"page","url":""}]})");
  {
    // Three lists in transit and then a settled one: discovery has to ask four times, and it must
    // stop at the fourth.
    PipePeer peer(lists_targets({in_transit, in_transit, in_transit, kTargets}));
    EXPECT_EQ(verdict(discover_devtools_targets(peer.devtools())), "ok SHOP");
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 4u);
    // Target lists are asked of the browser itself, so these commands must not name a page
    // session.
    for (const auto& command : commands) {
      EXPECT_EQ(command["method"], "Target.getTargets");
      EXPECT_FALSE(command.contains("sessionId")) << command;
    }
    // A repeated question takes a new id, so a reply can be told apart from one to an earlier
    // request.
    EXPECT_NE(commands[0]["id"], commands[1]["id"]);
  }
  {
    // A page that never shows one is no open page once the wait has passed; a list without such
    // a page is answered at once.
    test_seams::set_devtools_wait(300ms);
    PipePeer stuck(lists_targets({in_transit}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict(discover_devtools_targets(stuck.devtools())),
              "no_session: the automation browser has no open page");
    // The lower bound shows that the client used up its whole wait before giving up; the command
    // count below shows that it kept asking meanwhile.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_GT(stuck.commands().size(), 1u);
    PipePeer internal(lists_targets({Json::parse(R"({"targetInfos":[{"targetId":"N","type":"page",)"
                                                 R"("url":"chrome://newtab/"}]})")}));
    EXPECT_EQ(verdict(discover_devtools_targets(internal.devtools())),
              "no_session: the automation browser has no open page");
    // A chrome: address is already settled, so asking again could not help and a single request
    // must do.
    EXPECT_EQ(internal.commands().size(), 1u);
  }
  {
    // The stop ends the wait at once.
    test_seams::set_devtools_wait(10s);
    PipePeer stuck(lists_targets({in_transit}));
    // Discovery blocks, so it runs on another thread while this one engages the halt. The future
    // is declared after the peer and is therefore destroyed first; its destructor waits for the
    // task, which still uses the peer if an assertion leaves the block early.
    auto discovered = std::async(std::launch::async, [&stuck] { return discover_devtools_targets(stuck.devtools()); });
    // A second request proves that discovery is already repeating itself, so the halt lands inside
    // the wait and not before it.
    ASSERT_TRUE(test::wait_until([&stuck] { return stuck.commands().size() >= 2; }, 5));
    const auto stopped = std::chrono::steady_clock::now();
    foundation::engage_input_halt("test stop", false);
    EXPECT_EQ(verdict(discovered.get()), "input_halted: browser operation terminated by global halt");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  }
}

// Commands to a page go in one session attached to it, flattened onto the connection; each
// reply is found by its id among events and noise, and a session the browser ended is attached
// again.
TEST_F(DevToolsClientTest, PageCommandsShareOneAttachedSessionAndFindTheirRepliesAmongNoise) {
  // The script increments this while the test body reads it, hence the atomic. It is declared
  // before the peer so that it outlives the script holding a reference to it.
  std::atomic<int> attached{0};
  PipePeer peer([&attached](PipePeer& p) {
    while (auto command = p.next_command()) {
      const Json& c = *command;
      if (c["method"] == "Target.attachToTarget") {
        // The number in the session name tells the attachments apart: S1 for the first, S2 after
        // the session was lost.
        p.reply(c, {{"sessionId", "S" + std::to_string(++attached)}});
        continue;
      }
      if (c["method"] == "Page.close") {
        // The event goes out before the reply, so the client has read the end of the session by
        // the time the call returns. The check on page_session below depends on this order.
        p.send(Json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", c["sessionId"]}}}});
        p.reply(c, Json::object());
        continue;
      }
      const auto id = c["id"].get<std::uint64_t>();
      p.send(Json{{"method", "Page.loadEventFired"}, {"params", Json::object()}, {"sessionId", c["sessionId"]}});
      p.send_text("not json");
      // Well-formed JSON, but 600 levels deep: the client has to get past it as it does past plain
      // noise.
      p.send_text(std::string(600, '[') + std::string(600, ']'));
      // Three near misses follow: a negative id, the right number as a string, and the id of some
      // other command. Their results are empty, so taking one for the reply would give "ok {}"
      // instead of the frame id.
      p.send(Json{{"id", -1}, {"result", Json::object()}});
      p.send(Json{{"id", std::to_string(id)}, {"result", Json::object()}});
      p.send(Json{{"id", id + 1000}, {"result", Json::object()}});
      // Two messages in one write, the reply split over two more.
      const std::string reply = Json{{"id", id}, {"result", {{"frameId", "F"}}}, {"sessionId", c["sessionId"]}}.dump();
      p.send_raw("{\"method\":\"Page.frameNavigated\"}");
      // The leading NUL ends the event written just before. The count constructor is needed
      // because "\0" as a plain literal would make an empty string. Five characters cut the reply
      // right after {"id", before its value.
      p.send_raw(std::string(1, '\0') + reply.substr(0, 5));
      p.send_text(reply.substr(5));
    }
  });
  const auto page = peer.page("SHOP");
  EXPECT_EQ(verdict(cdp_session_call(page, "Page.navigate", Json{{"url", "https://shop.test/"}})),
            R"(ok {"frameId":"F"})");
  EXPECT_EQ(verdict(cdp_session_call(page, "Page.reload", Json::object())), R"(ok {"frameId":"F"})");
  auto commands = peer.commands();
  // One attach and two page commands: the second command reused the session.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]["method"], "Target.attachToTarget");
  EXPECT_EQ(commands[0]["params"], (Json{{"targetId", "SHOP"}, {"flatten", true}}));
  EXPECT_FALSE(commands[0].contains("sessionId"));
  // Compares the whole command, so an extra member would fail too. The id is taken from the
  // command itself, since its value is not fixed.
  EXPECT_EQ(commands[1], (Json{{"id", commands[1]["id"]},
                               {"method", "Page.navigate"},
                               {"params", {{"url", "https://shop.test/"}}},
                               {"sessionId", "S1"}}));
  EXPECT_EQ(commands[2]["sessionId"], "S1");

  // The browser ends the session: the next command attaches again.
  EXPECT_EQ(verdict(cdp_session_call(page, "Page.close", Json::object())), "ok {}");
  // The client has dropped the ended session by itself, before another command needs one.
  EXPECT_EQ(peer.devtools()->page_session("SHOP"), std::nullopt);
  EXPECT_EQ(verdict(cdp_session_call(page, "Page.reload", Json::object())), R"(ok {"frameId":"F"})");
  commands = peer.commands();
  EXPECT_EQ(commands.back()["sessionId"], "S2");
  EXPECT_EQ(attached, 2);
}

TEST_F(DevToolsClientTest, ErrorsAndEndingsOfTheBrowserBecomeTheirFailures) {
  // One case below never answers, and this keeps its timeout short.
  test_seams::set_devtools_wait(300ms);
  struct Case {
    PipePeer::Script script;
    std::string expected;
  };
  const auto answering = [](Json reply) {
    // The reply is captured by value because the script runs after this helper has returned. It is
    // copied again for each command, since the captured one is const and the id has to be filled
    // in.
    return attaching([reply](PipePeer& peer, const Json& command) {
      Json message = reply;
      message["id"] = command["id"];
      peer.send(message);
    });
  };
  // An error that is no object still fails, with a fixed text, while a reply with neither error
  // nor result succeeds as null. The last two scripts answer the attach itself, so their failures
  // name Target.attachToTarget and M.x is never reached.
  const std::vector<Case> cases = {
      {answering(Json{{"error", "text"}}), "cdp_error: M.x: unknown CDP error"},
      {answering(Json{{"error", {{"code", -32000}, {"message", "No target"}}}}), "cdp_error: M.x: No target"},
      {answering(Json::object()), "ok null"},
      {attaching([](PipePeer& peer, const Json&) { peer.close(); }),
       "cdp_error: M.x: the browser closed its DevTools connection"},
      {attaching([](PipePeer&, const Json&) {}), "timeout: M.x timed out"},
      {[](PipePeer& peer) {
         while (auto command = peer.next_command())
           peer.send(Json{{"id", (*command)["id"]}, {"error", {{"message", "No target with given id found"}}}});
       },
       "cdp_error: Target.attachToTarget: No target with given id found"},
      {[](PipePeer& peer) {
         while (auto command = peer.next_command()) peer.reply(*command, {{"sessionId", 7}});
       },
       "cdp_error: Target.attachToTarget: the browser gave no session"},
  };
  for (const auto& c : cases) {
    // A new peer for each case, because one of the scripts closes its connection.
    PipePeer peer(c.script);
    EXPECT_EQ(verdict(cdp_session_call(peer.page(), "M.x", Json::object())), c.expected);
  }

  // Once closed, the connection refuses at once.
  PipePeer gone([](PipePeer& peer) { peer.close(); });
  // The client must have noticed the close first; otherwise the call could still be sent and would
  // fail in another way.
  ASSERT_TRUE(test::wait_until([&gone] { return !gone.devtools()->is_open(); }, 5));
  const auto started = std::chrono::steady_clock::now();
  // The call is allowed 10 s, so returning within 2 s shows that it failed on sending and did not
  // wait for a reply.
  EXPECT_EQ(verdict(cdp_browser_call(*gone.devtools(), "Browser.getVersion", Json::object(), 10s)),
            "cdp_error: send Browser.getVersion: Broken pipe");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A page decides how long a value is: a message beyond the bound fails the command waiting for
// it without being kept, and the messages after it are read as before.
TEST_F(DevToolsClientTest, AMessageBeyondItsBoundFailsTheWaitingCommandAndTheNextOnesAreRead) {
  PipePeer peer(attaching([](PipePeer& p, const Json& command) {
    if (command["params"]["big"] == true) {
      const std::string head = R"({"id":)" + command["id"].dump() + R"(,"result":{"v":")";
      p.send_raw(head);
      // Counts the head as already sent and adds 64 KiB pieces until the total is past the limit,
      // so the message exceeds it by at most one piece.
      for (std::size_t sent = head.size(); sent <= kDevToolsMessageLimit; sent += 1 << 16)
        p.send_raw(std::string(1 << 16, 'a'));
      // Completes the JSON and ends the message, so that the next reply starts on a clean
      // boundary.
      p.send_text("\"}}");
      return;
    }
    // The 100 characters left over make room for the id and the braces around the value, which
    // keeps the whole message just inside the limit.
    p.reply(command, {{"v", std::string(kDevToolsMessageLimit - 100, 'b')}});
  }));
  EXPECT_EQ(verdict(cdp_session_call(peer.page(), "M.x", Json{{"big", true}})),
            "cdp_error: M.x: a DevTools message exceeds its bound");
  const auto within = cdp_session_call(peer.page(), "M.x", Json{{"big", false}});
  ASSERT_TRUE(within) << within.error().message;
  // The exact length shows that the long value arrived whole and not cut.
  EXPECT_EQ((*within)["v"].get_ref<const std::string&>().size(), kDevToolsMessageLimit - 100);
  EXPECT_TRUE(peer.devtools()->is_open());
}

TEST_F(DevToolsClientTest, EvaluationResultsBecomeTextsOrPageErrors) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  // Strings come back bare and other values as JSON text. For an exception the description is
  // preferred, then the text, then a fixed sentence; the mere presence of exceptionDetails makes
  // it a failure, even as the number 7.
  const std::vector<Case> cases = {
      {R"({"result":{"type":"number","value":3}})", "ok 3"},
      {R"({"result":{"type":"string","value":"a"}})", "ok a"},
      {R"({"result":{"type":"object","value":{"k":[1,true]}}})", R"(ok {"k":[1,true]})"},
      {R"({"result":{"type":"undefined"}})", "page_error: script returned no value"},
      {R"({"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom"}}})",
       "page_error: Error: boom"},
      {R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})", "page_error: Uncaught"},
      {R"({"result":{},"exceptionDetails":7})", "page_error: script raised an exception"},
  };
  for (const auto& c : cases) {
    PipePeer peer(attaching([&c](PipePeer& p, const Json& command) { p.reply(command, Json::parse(c.reply)); }));
    const auto value = cdp_runtime_evaluate(peer.page(), "x");
    EXPECT_EQ(value ? "ok " + *value : value.error().code + ": " + value.error().message, c.expected) << c.reply;
    const auto commands = peer.commands();
    // The attach comes first, so the evaluation is the second command.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1]["method"], "Runtime.evaluate");
    EXPECT_EQ(commands[1]["params"],
              (Json{{"expression", "x"}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}));
  }
}

}  // namespace
}  // namespace zorvik::browser
