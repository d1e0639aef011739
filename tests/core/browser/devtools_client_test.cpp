// The DevTools client against stubs that give what a real browser does not: target lists, replies
// split or unbounded, a 404, and WebSocket pages that send events, errors or nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "browser_test_support.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "page_stub.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;
using testing::hold_open;
using testing::PageStub;
using testing::PlainPeer;
using testing::send;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const std::string kTargets = R"([
  {"type": "service_worker", "url": "https://a.test/sw.js", "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/sw"},
  {"type": "page", "url": "chrome://newtab/", "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/page/NEWTAB"},
  {"type": "page", "url": "https://shop.test/", "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/page/SHOP"}
])";

// A DevTools HTTP endpoint that answers every request with `reply`, then holds the connection
// open for `hold` before it closes.
PlainPeer::Serve http_answer(std::string reply, std::chrono::milliseconds hold = 0ms) {
  return [reply, hold](platform::Socket& s) {
    (void)PlainPeer::read_head(s);
    (void)s.write_all(reply);
    if (hold.count() > 0) {
      char c;
      (void)s.read_some_until(std::span<char>(&c, 1), std::chrono::steady_clock::now() + hold);
    }
  };
}

std::string verdict(const Result<std::string>& result) {
  return result ? "ok " + *result : result.error().code + ": " + result.error().message;
}

class DevToolsClientTest : public testing::BrowserTest {
 protected:
  void TearDown() override {
    test_seams::set_devtools_wait(std::nullopt);
    testing::BrowserTest::TearDown();
  }
};

TEST_F(DevToolsClientTest, TheFirstDrivablePageIsChosen) {
  EXPECT_EQ(verdict(choose_page_target(kTargets)), "ok ws://127.0.0.1:1/devtools/page/SHOP");
  const std::string no_page = "no_session: the automation browser has no open page";
  EXPECT_EQ(
      verdict(choose_page_target(R"([{"type":"page","url":"chrome://newtab/","webSocketDebuggerUrl":"ws://x"}])")),
      no_page);
  EXPECT_EQ(verdict(choose_page_target(R"([{"type":"page","url":"about:blank","webSocketDebuggerUrl":"ws://b"}])")),
            "ok ws://b");
  EXPECT_EQ(verdict(choose_page_target(R"([{"type":"page","url":"http://x/"},{"type":"page","url":"about:blank",)"
                                       R"("webSocketDebuggerUrl":"ws://b"}])")),
            no_page);
  EXPECT_EQ(verdict(choose_page_target(R"({"type":"page"})")), no_page);
  EXPECT_EQ(verdict(choose_page_target("not json")), no_page);
  EXPECT_EQ(verdict(choose_page_target(std::string(129, '[') + std::string(129, ']'))), no_page);
  EXPECT_EQ(verdict(choose_page_target(std::string(128, '[') + std::string(128, ']'))), no_page);
}

TEST_F(DevToolsClientTest, DiscoveryReadsTheReplyByItsLengthOrToItsEnd) {
  {
    PlainPeer peer(http_answer(
        "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(kTargets.size()) + "\r\n\r\n" + kTargets, 10s));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())), "ok ws://127.0.0.1:1/devtools/page/SHOP");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the reply was complete by its length";
  }
  {
    PlainPeer peer(http_answer("HTTP/1.0 200 OK\r\n\r\n" + kTargets));
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())), "ok ws://127.0.0.1:1/devtools/page/SHOP");
  }
  {
    PlainPeer peer(http_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())), "cdp_error: DevTools endpoint /json/list failed");
  }
  {
    PlainPeer peer(http_answer("HTTP/1.1 200 OK\r\nServer: x"));
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())), "cdp_error: malformed DevTools HTTP response");
  }
  {
    PlainPeer peer(http_answer("HTTP/1.1 200 OK\r\n\r\n[" + std::string(5 << 20, ' '), 10s));
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())),
              "cdp_error: read DevTools response: DevTools response exceeds its bound");
  }
}

// While a navigation commits, the browser lists the page with an empty address.
TEST_F(DevToolsClientTest, APageWhoseNavigationIsCommittingIsReadAgainUntilItShowsItsAddress) {
  const std::string in_transit =
      R"([{"type":"page","url":"","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/SHOP"}])";
  const auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    std::atomic<int> served{0};
    PlainPeer peer([&](platform::Socket& s) { http_answer(answer(served++ < 3 ? in_transit : kTargets))(s); });
    EXPECT_EQ(verdict(discover_devtools_targets(peer.port())), "ok ws://127.0.0.1:1/devtools/page/SHOP");
    EXPECT_EQ(peer.connections(), 4);
  }
  {
    // A page that never shows one is no open page once the wait has passed; a list without such
    // a page is answered at once.
    test_seams::set_devtools_wait(300ms);
    PlainPeer stuck(http_answer(answer(in_transit)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict(discover_devtools_targets(stuck.port())), "no_session: the automation browser has no open page");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_GT(stuck.connections(), 1);
    PlainPeer internal(
        http_answer(answer(R"([{"type":"page","url":"chrome://newtab/","webSocketDebuggerUrl":"ws://x"}])")));
    EXPECT_EQ(verdict(discover_devtools_targets(internal.port())),
              "no_session: the automation browser has no open page");
    EXPECT_EQ(internal.connections(), 1);
  }
  {
    // The stop ends the wait at once.
    test_seams::set_devtools_wait(10s);
    PlainPeer stuck(http_answer(answer(in_transit)));
    auto discovered = std::async(std::launch::async, [&stuck] { return discover_devtools_targets(stuck.port()); });
    ASSERT_TRUE(test::wait_until([&stuck] { return stuck.connections() >= 2; }, 5));
    const auto stopped = std::chrono::steady_clock::now();
    foundation::engage_input_halt("test stop", false);
    EXPECT_EQ(verdict(discovered.get()), "input_halted: browser operation terminated by global halt");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  }
}

TEST_F(DevToolsClientTest, ASilentEndpointTimesOutAndAClosedPortFailsToConnect) {
  test_seams::set_devtools_wait(300ms);
  PlainPeer silent(http_answer("", 10s));
  EXPECT_EQ(verdict(discover_devtools_targets(silent.port())), "timeout: DevTools endpoint /json/list timed out");
  auto unused = platform::TcpListener::bind_loopback(1);
  const std::uint16_t closed_port = unused->port();
  unused->close();
  EXPECT_TRUE(verdict(discover_devtools_targets(closed_port)).starts_with("cdp_error: connect DevTools: "));
}

std::string verdict(const Result<Json>& result) {
  return result ? "ok " + json_text(*result) : result.error().code + ": " + result.error().message;
}

TEST_F(DevToolsClientTest, TheReplyToCommandOneIsFoundAmongEventsAndNoise) {
  PageStub page([](auto& ws) {
    send(ws, R"({"method":"Page.loadEventFired","params":{}})");
    send(ws, "not json");
    send(ws, R"({"id":1,"result":{"as":"binary"}})", true);
    send(ws, R"({"id":-1,"result":{}})");
    send(ws, R"({"id":"1","result":{}})");
    send(ws, R"({"id":2,"result":{}})");
    send(ws, R"({"id":1,"result":{"frameId":"F"}})");
    hold_open(ws);
  });
  EXPECT_EQ(verdict(cdp_session_call(page.address(), "Page.navigate", Json{{"url", "https://shop.test/"}})),
            R"(ok {"frameId":"F"})");
  const auto command = parse_json_strict(page.command());
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, (Json{{"id", 1}, {"method", "Page.navigate"}, {"params", {{"url", "https://shop.test/"}}}}));
  EXPECT_EQ(page.upgrade().find("Origin"), std::string::npos) << page.upgrade();
}

TEST_F(DevToolsClientTest, ErrorsAndEndingsOfAPageBecomeTheirFailures) {
  test_seams::set_devtools_wait(300ms);
  struct Case {
    PageStub::Script script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](auto& ws) {
         send(ws, R"({"id":1,"error":"text"})");
         hold_open(ws);
       },
       "cdp_error: M.x: unknown CDP error"},
      {[](auto& ws) {
         send(ws, R"({"id":1,"error":{"code":-32000,"message":"No target"}})");
         hold_open(ws);
       },
       "cdp_error: M.x: No target"},
      {[](auto& ws) {
         send(ws, R"({"id":1})");
         hold_open(ws);
       },
       "ok null"},
      {[](auto& ws) {
         boost::system::error_code ignored;
         ws.close(websocket::close_code::normal, ignored);
       },
       "cdp_error: M.x: the page closed the connection before replying"},
      {[](auto& ws) { hold_open(ws); }, "timeout: M.x timed out"},
  };
  for (const auto& c : cases) {
    PageStub page(c.script);
    EXPECT_EQ(verdict(cdp_session_call(page.address(), "M.x", Json::object())), c.expected);
  }
  EXPECT_TRUE(verdict(cdp_session_call("ws://127.0.0.1:1/devtools/page/none", "M.x", Json::object()))
                  .starts_with("cdp_error: connect: "));
}

TEST_F(DevToolsClientTest, EvaluationResultsBecomeTextsOrPageErrors) {
  struct Case {
    std::string reply;
    std::string expected;
  };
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
    PageStub page([&c](auto& ws) {
      send(ws, R"({"id":1,"result":)" + c.reply + "}");
      hold_open(ws);
    });
    EXPECT_EQ(verdict(cdp_runtime_evaluate(page.address(), "x")), c.expected) << c.reply;
    const auto command = parse_json_strict(page.command());
    ASSERT_TRUE(command);
    EXPECT_EQ((*command)["params"],
              (Json{{"expression", "x"}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}));
  }
}

}  // namespace
}  // namespace zorvik::browser
