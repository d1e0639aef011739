// The confinement proxy with curl and raw clients as the browser: tunnels to admitted names, plain
// requests rewritten to origin form, the table of requests closed without an answer, the head
// bound, the emergency stop cutting open tunnels, and the owner-only, bounded and timed
// acceptance of connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "browser_test_support.h"
#include "core/browser/browser_proxy.h"
#include "core/web/browser_url.h"
#include "core/web/host_lookup.h"
#include "core/web/outbound_url.h"
#include "support/loopback_tls_server.h"

namespace zorvik::browser {
namespace {

using namespace std::chrono_literals;
using testing::PlainPeer;
using testing::send_to_proxy;

// The proxy's connections being served now, each on a thread of its own.
long served_connections() {
  // Whole names are compared, so a task named plain "browser-proxy" does not add to the count.
  const auto names = platform::running_task_names();
  return std::count(names.begin(), names.end(), "browser-proxy-conn");
}

// Whether the proxy has closed `socket` by `until`: the end of the stream or a reset, not a
// wait that ran out.
bool closed_by(platform::Socket& socket, std::chrono::steady_clock::time_point until) {
  // What arrives is read and thrown away, so bytes sent ahead of the close do not hide it.
  char buffer[256];
  for (;;) {
    auto n = socket.read_some_until(buffer, until);
    // A timeout is the one error that means the connection is still held; a reset or other failure
    // counts as closed.
    if (!n) return n.error() != std::errc::timed_out;
    if (*n == 0) return true;
  }
}

// Returns the body on success and curl's own error text otherwise, so a failed comparison shows
// the cause. The 20 seconds bound the whole transfer.
std::string curl_through(std::uint16_t proxy_port, const std::string& url, const std::string& ca_file) {
  auto result = test::run_process({"/usr/bin/curl", "-sS", "--max-time", "20", "-x",
                                   "http://127.0.0.1:" + std::to_string(proxy_port), "--cacert", ca_file, url});
  return result.exit_code == 0 ? result.out : "curl failed: " + result.err;
}

// Puts a real proxy between the test's clients and two loopback servers, one speaking TLS and one
// plain HTTP. Members are destroyed in reverse order, so the servers' handlers must not use
// anything declared below them.
class BrowserProxyTest : public testing::BrowserTest {
 protected:
  test::LoopbackTlsServer tls{[](test::ServerExchange& ex) { ex.send_whole(200, "text/plain", "through the tunnel"); },
                              test::TlsServerPlace{0, {"shop.test"}}};
  // Holds the latest head alone; the peer's handler writes it and the test reads it, both under
  // head_mutex.
  std::string last_head;
  std::mutex head_mutex;
  // Declared after last_head and head_mutex because its handler uses both and must be gone before
  // them. The head is stored before the answer is written, so a test that has received "plain"
  // finds its own request in head_seen().
  PlainPeer plain{[this](platform::Socket& s) {
    auto head = PlainPeer::read_head(s);
    {
      std::lock_guard lock(head_mutex);
      last_head = head;
    }
    (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
  }};
  // Starts out as an error, so TearDown stops nothing if the proxy never came up.
  Result<BrowserProxy> proxy = fail(Error{});

  // The two names the tests must reach carry the extra true beside their loopback address.
  // mixed.test goes without it and pairs a public address with a private one, for the refusal
  // table.
  void SetUp() override {
    BrowserTest::SetUp();
    web::set_test_resolve_entry("shop.test", {{"127.0.0.1"}, true});
    web::set_test_resolve_entry("plain.test", {{"127.0.0.1"}, true});
    web::set_test_resolve_entry("mixed.test", {{"93.184.215.14", "10.0.0.5"}});
    proxy = start_browser_proxy();
    ASSERT_TRUE(proxy) << proxy.error().message;
  }
  // The proxy is stopped while both servers still exist, since they are destroyed with the fixture
  // later.
  void TearDown() override {
    if (proxy) stop_browser_proxy(*proxy);
    BrowserTest::TearDown();
  }
  // Returns a copy made under the lock, so a later request cannot change what the caller is
  // checking.
  std::string head_seen() {
    std::lock_guard lock(head_mutex);
    return last_head;
  }
  std::string plain_authority() const { return "plain.test:" + std::to_string(plain.port()); }
};

TEST_F(BrowserProxyTest, ConnectToAnAdmittedNameTunnelsToTheTlsServer) {
  const auto ca = home.path() / "ca.pem";
  std::ofstream(ca) << tls.ca_pem();
  // curl checks the server's certificate against the test's CA, so this answer shows that TLS runs
  // from curl to the server, with the proxy passing the bytes along.
  EXPECT_EQ(curl_through(proxy->port, "https://shop.test:" + std::to_string(tls.port()) + "/page", ca.string()),
            "through the tunnel");
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].target, "/page");

  // The method is matched without regard to case; the answer is the fixed 39 bytes.
  const auto reply = send_to_proxy(proxy->port, "connect plain.test:" + std::to_string(plain.port()) +
                                                    " HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  // The GET was handed over in one string with the CONNECT head, before any answer. Bytes that
  // follow the blank line therefore have to reach the peer through the tunnel and not be lost with
  // the head.
  EXPECT_TRUE(reply.bytes.starts_with(std::string(kConnectAnswer) + "HTTP/1.1 200 OK")) << reply.bytes;
  EXPECT_EQ(kConnectAnswer.size(), 39u);
  // The peer sees the inner request unchanged and nothing of the CONNECT.
  EXPECT_EQ(head_seen(), "GET /after HTTP/1.1\r\n\r\n");
}

TEST_F(BrowserProxyTest, AbsoluteHttpRequestsArriveInOriginFormWithoutProxyConnection) {
  const auto result = test::run_process({"/usr/bin/curl", "-sS", "--max-time", "20", "-x",
                                         "http://127.0.0.1:" + std::to_string(proxy->port), "-H", "X-Test: kept", "-H",
                                         "Proxy-Connection: keep-alive", "http://" + plain_authority() + "/a?b"});
  EXPECT_EQ(result.out, "plain");
  const std::string head = head_seen();
  EXPECT_TRUE(head.starts_with("GET /a?b HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: " + plain_authority() + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Test: kept\r\n"), std::string::npos) << head;
  // grep prints 0 but exits with status 1 when nothing matches, so the printed count is compared
  // and not the exit code. Ignoring case catches every spelling of the header.
  EXPECT_EQ(test::run_process({"/usr/bin/grep", "-ci", "proxy-connection"}, {.stdin_text = head}).out, "0\n");

  // Pairs the target sent after POST with the request line the server must receive.
  struct Case {
    std::string target;
    std::string first_line;
  };
  // None of these targets has a path, so a slash is put in front of what follows the authority:
  // "?q=1" arrives as "/?q=1", nothing as "/", and "#frag" as "/#frag". The HTTP/1.0 version is
  // kept.
  for (const auto& c : std::vector<Case>{{"http://" + plain_authority() + "?q=1", "POST /?q=1 HTTP/1.0"},
                                         {"http://" + plain_authority(), "POST / HTTP/1.0"},
                                         {"http://" + plain_authority() + "#frag", "POST /#frag HTTP/1.0"}}) {
    const auto reply = send_to_proxy(proxy->port, "POST " + c.target + " HTTP/1.0\r\nProxy-Connection: x\r\n\r\n");
    EXPECT_TRUE(reply.bytes.ends_with("plain")) << c.target;
    // The whole head is compared: once Proxy-Connection is dropped no header is left, and the
    // proxy adds none, not even a Host.
    EXPECT_EQ(head_seen(), c.first_line + "\r\n\r\n") << c.target;
  }
}

TEST_F(BrowserProxyTest, RefusedRequestsAreClosedWithoutAnAnswerOrAConnection) {
  const std::string shop = "shop.test:" + std::to_string(tls.port());
  // The rows cover a name with one private address among its two, address literals, https or
  // origin-form targets, an upper-case scheme, user names, missing hosts and ports, a port above
  // 65535, an open bracket and a method that is not ASCII. Most name a port where a test server
  // listens, so a wrongly admitted request could show up in the counts below.
  const std::vector<std::string> refused = {
      "CONNECT mixed.test:443 HTTP/1.1\r\n\r\n",
      "CONNECT [::1]:" + std::to_string(tls.port()) + " HTTP/1.1\r\n\r\n",
      "CONNECT [::ffff:10.0.0.1]:443 HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1\r\n\r\n",
      "GET https://" + shop + "/ HTTP/1.1\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nHost: " + shop + "\r\n\r\n",
      "GET HTTP://" + plain_authority() + "/ HTTP/1.1\r\n\r\n",
      "GET http://user@" + plain_authority() + "/ HTTP/1.1\r\n\r\n",
      "CONNECT user@" + shop + " HTTP/1.1\r\n\r\n",
      "CONNECT shop.test: HTTP/1.1\r\n\r\n",
      "CONNECT :" + std::to_string(tls.port()) + " HTTP/1.1\r\n\r\n",
      "CONNECT shop.test:70000 HTTP/1.1\r\n\r\n",
      "CONNECT [::1 HTTP/1.1\r\n\r\n",
      "\xff\xfe / HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : refused) {
    const auto reply = send_to_proxy(proxy->port, request);
    // The peer gets no error status, just the close.
    EXPECT_TRUE(reply.closed) << request;
    EXPECT_EQ(reply.bytes, "") << request;
  }
  // Checked once after the whole table: the refusals came before the proxy reached either server.
  EXPECT_EQ(tls.connections(), 0);
  EXPECT_EQ(plain.connections(), 0);
}

TEST(BrowserProxyRules, Authorities) {
  // The expected text is "host port" when the authority parses and the error message when it does
  // not, so one column covers both outcomes.
  struct Case {
    std::string authority;
    std::uint16_t default_port;
    std::string expected;
  };
  // Bracketed and plain hosts treat odd ports differently. "example.com:+81" is taken whole as the
  // host with the default port 443, while "[::1]:+81" yields port 81. Text after the bracket
  // without a colon, as in "[::1]junk", is dropped. A port of 0 is accepted, but an empty one or
  // 70000 is an error.
  const std::vector<Case> cases = {
      {"example.com", 443, "example.com 443"},
      {"example.com:8443", 443, "example.com 8443"},
      {"example.com:0", 80, "example.com 0"},
      {"example.com:+81", 443, "example.com:+81 443"},
      {"[::1]:+81", 443, "::1 81"},
      {"[2001:db8::1]", 80, "2001:db8::1 80"},
      {"[2001:db8::1]:81", 80, "2001:db8::1 81"},
      {"[::1]junk", 443, "::1 443"},
      {"host:", 443, "invalid proxy destination port"},
      {"host:70000", 443, "invalid proxy destination port"},
      {"[::1]:x", 443, "invalid proxy destination port"},
      {":443", 443, "proxy destination host is empty"},
      {"", 443, "invalid proxy destination authority"},
      {"a@b", 443, "invalid proxy destination authority"},
      {"[::1", 443, "invalid bracketed IPv6 authority"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_proxy_authority(c.authority, c.default_port);
    EXPECT_EQ(parsed ? parsed->host + " " + std::to_string(parsed->port) : parsed.error().message, c.expected)
        << c.authority;
  }
}

// The browser's URL rule, its lookup of a name, the proxy's lookup of a name and the outbound
// road give one answer for every address: whatever one refuses, each refuses.
TEST(PublicAddressRule, BrowserUrlProxyAndOutboundAgree) {
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"8.8.8.8", true},
      {"93.184.215.14", true},
      {"172.32.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"192.0.1.1", true},
      {"198.17.255.255", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"2606:4700:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"0.1.2.3", false},
      {"10.1.1.1", false},
      {"127.0.0.2", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      // Shared address space, a cloud's metadata service among it.
      {"100.64.0.1", false},
      {"100.100.100.200", false},
      {"100.127.255.255", false},
      // IETF protocol assignments, documentation, benchmarking.
      {"192.0.0.8", false},
      {"192.0.0.170", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"203.0.113.9", false},
      // Multicast, reserved and broadcast.
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv4-compatible and IPv4-mapped forms, and NAT64, of refused IPv4 addresses.
      {"::100.100.100.200", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      {"::ffff:100.100.100.200", false},
      {"::ffff:198.18.0.1", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"64:ff9b::6464:64c8", false},
      {"::", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
  };
  // The table outlives a single test, so it is emptied before the rows and again after them.
  web::clear_test_resolve_table();
  for (const auto& [text, expected] : addresses) {
    SCOPED_TRACE(text);
    const auto ip = platform::parse_ip_literal(text);
    ASSERT_TRUE(ip);
    // A URL needs brackets around an IPv6 address, or its colons would read as a port.
    const std::string host = ip->v6 ? "[" + text + "]" : text;

    // First the address stands in the URL itself, and a refusal must carry the local network
    // message.
    auto browser = web::classify_browser_url("http://" + host + "/latest/meta-data");
    EXPECT_EQ(browser.has_value(), expected);
    if (!browser) {
      EXPECT_EQ(browser.error().message, web::kLocalNetworkRefusal);
    }

    // Now the same address hides behind a name. The URL alone passes for every row, so a refusal
    // can come only from the check of the resolved address. The entry lacks the true that the
    // fixture gives its loopback names.
    web::set_test_resolve_entry("row.example.com", {{text}});
    auto named = web::classify_browser_url("https://row.example.com/");
    ASSERT_TRUE(named);
    EXPECT_EQ(web::check_resolved_browser_host(*named).has_value(), expected);

    // The proxy is asked twice, about the bare address and about the name that resolves to it.
    EXPECT_EQ(is_public_proxy_address(*ip), expected);
    EXPECT_EQ(resolve_proxy_destination("row.example.com", 443).has_value(), expected);

    EXPECT_EQ(web::validate_outbound_url("https://" + host + "/").has_value(), expected);
  }
  web::clear_test_resolve_table();
}

TEST_F(BrowserProxyTest, TheHeadMayFillTheBoundButNotExceedIt) {
  const std::string line = "GET http://" + plain_authority() + "/x HTTP/1.1\r\nX-Pad: ";
  // The 4 is the length of the closing "\r\n\r\n". With a line of 60 bytes the padding is the
  // limit less 64, and 60 + (limit - 64) + 4 gives the limit exactly.
  std::string exact = line + std::string(kProxyHeadLimit - line.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kProxyHeadLimit);
  EXPECT_TRUE(send_to_proxy(proxy->port, exact).bytes.ends_with("plain"));
  EXPECT_TRUE(head_seen().starts_with("GET /x HTTP/1.1\r\nX-Pad: aaa"));

  // Here the padding alone fills the bound, so the blank line would end 4 bytes past it.
  std::string unended = line + std::string(kProxyHeadLimit - line.size(), 'a');
  const auto reply = send_to_proxy(proxy->port, unended + "\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  // The one connection belongs to the head that fitted; the oversized one never reached the
  // server.
  EXPECT_EQ(plain.connections(), 1);
}

TEST_F(BrowserProxyTest, TheStopCutsEveryOpenTunnelAndClosesTheListener) {
  // Sends back what it receives. write_all returns an error that tests true on failure, so the
  // handler ends on a failed read, the end of the stream or a failed write.
  PlainPeer echo{[](platform::Socket& s) {
    char buffer[256];
    for (;;) {
      auto n = s.read_some(buffer);
      if (!n || *n == 0 || s.write_all(std::string_view(buffer, *n))) return;
    }
  }};
  // Added while the proxy is already running, which works because names are looked up per request.
  web::set_test_resolve_entry("echo.test", {{"127.0.0.1"}, true});
  std::vector<platform::Socket> tunnels;
  for (int i = 0; i < 2; ++i) {
    auto socket = platform::connect_loopback(proxy->port);
    ASSERT_TRUE(socket);
    ASSERT_FALSE(socket->write_all("CONNECT echo.test:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping"));
    std::string got;
    char buffer[64];
    // A read may return part of the data, so it repeats until the 39 bytes of the answer and the 4
    // of "ping" are in. The echo proves the tunnel carries data both ways before the stop.
    while (got.size() < kConnectAnswer.size() + 4) {
      auto n = socket->read_some_until(buffer, std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(n && *n > 0);
      got.append(buffer, *n);
    }
    EXPECT_EQ(got, std::string(kConnectAnswer) + "ping");
    // The socket is kept so that both tunnels are still open when the stop comes.
    tunnels.push_back(std::move(*socket));
  }

  foundation::engage_input_halt("test stop", false);
  for (auto& socket : tunnels) {
    char buffer[16];
    auto n = socket.read_some_until(buffer, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(!n || *n == 0) << "the tunnel stayed open";
  }
  // Waiting for the proxy's task first keeps the connection attempt below from racing the closing
  // of the listener.
  EXPECT_TRUE(proxy->task.join(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(platform::connect_loopback(proxy->port));
}

// Sends each request on a connection of its own and says how each ended: "closed" with the
// count of bytes answered, or "open" when the proxy still held it after two seconds.
constexpr const char* kOtherUsersClient = R"py(
import socket, sys
for request in sys.argv[2:]:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(request.encode())
    s.settimeout(2)
    got, end = b"", "closed"
    try:
        while chunk := s.recv(4096):
            got += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        end = "open"
    print(end, len(got), flush=True)
)py";

TEST_F(BrowserProxyTest, AnotherUsersConnectionsAreClosedUnread) {
  const std::string request = "GET http://" + plain_authority() + "/ HTTP/1.1\r\n\r\n";
  // An unfinished head keeps an owner's connection waiting for the rest; another user's is not
  // read at all.
  const std::string unfinished = "GET http://" + plain_authority() + "/ HTTP/1.1\r\n";
  // The client gets both requests as arguments and opens a connection for each, one after the
  // other.
  auto argv = test::as_another_user(
      {"/usr/bin/python3", "-c", kOtherUsersClient, std::to_string(proxy->port), request, unfinished});
  if (!argv) GTEST_SKIP() << "runs a client as another user through setpriv, which needs root";
  const auto other = test::run_process(*argv, {.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  // One line per request. For the unfinished head, "open 0" would mean the proxy had held the
  // connection and waited for the rest.
  EXPECT_EQ(other.out, "closed 0\nclosed 0\n");
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_EQ(served_connections(), 0);

  // The same request of the owner is served.
  EXPECT_TRUE(send_to_proxy(proxy->port, request).bytes.ends_with("plain"));
}

TEST_F(BrowserProxyTest, ConnectionsBeyondTheLimitAreClosedAndUnfinishedHeadsEndAtTheirDeadline) {
  // The first connection trickles a head that never ends, a byte every quarter second; the others
  // send nothing.
  const std::string trickle = "GET http://" + plain_authority() + "/ HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
  // Keeps the connections open; a socket that went out of scope would give its place back.
  std::vector<platform::Socket> held;
  // Taken before the first connection, so time measured from here is never shorter than the time a
  // connection has been open.
  const auto opened = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kProxyConnectionLimit; ++i) {
    auto socket = platform::connect_loopback(proxy->port);
    ASSERT_TRUE(socket) << i;
    held.push_back(std::move(*socket));
  }
  // A connect succeeds once the kernel has queued it, possibly before the proxy accepts it.
  // Waiting for the count makes sure every place is really taken.
  ASSERT_TRUE(test::wait_until([] { return served_connections() == static_cast<long>(kProxyConnectionLimit); }, 3))
      << served_connections();

  // This connect succeeds for the same reason, so the limit shows as a prompt close and not as a
  // failed connect.
  auto beyond = platform::connect_loopback(proxy->port);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(closed_by(*beyond, std::chrono::steady_clock::now() + 1s)) << "one more connection stayed open";
  EXPECT_EQ(served_connections(), static_cast<long>(kProxyConnectionLimit));
  // A millisecond's wait that runs out yields false, meaning the connection is still held; turning
  // one away must not cost the others their places.
  for (auto& socket : held) EXPECT_FALSE(closed_by(socket, std::chrono::steady_clock::now() + 1ms));

  // Every byte comes well within a second of the one before; the head as a whole still runs out.
  std::size_t sent = 0;
  bool cut = false;
  // The trickle has to outlast this loop, because substr throws once the position passes the end
  // of the text. At four bytes a second its 100 padding bytes alone last 25 seconds, so a longer
  // deadline may need more padding.
  while (!cut && std::chrono::steady_clock::now() < opened + kProxyHeadDeadline + 1500ms) {
    (void)held[0].write_all(trickle.substr(sent++, 1));
    // The wait for a close also sets the pace of the trickle.
    cut = closed_by(held[0], std::chrono::steady_clock::now() + 250ms);
  }
  ASSERT_TRUE(cut) << "the trickled head was never cut";
  // The cut must not come early either: the limit runs on the whole head and is not a shorter wait
  // between bytes.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kProxyHeadDeadline);
  // The end time is one fixed point for all idle connections, so the waits do not add up over the
  // loop.
  for (std::size_t i = 1; i < held.size(); ++i)
    EXPECT_TRUE(closed_by(held[i], opened + kProxyHeadDeadline + 2s)) << "idle connection " << i << " stayed open";
  // A closed socket does not yet prove that its task has ended, and the next request needs a free
  // place.
  EXPECT_TRUE(test::wait_until([] { return served_connections() == 0; }, 2)) << served_connections();

  // The places are free again.
  EXPECT_TRUE(
      send_to_proxy(proxy->port, "GET http://" + plain_authority() + "/ HTTP/1.1\r\n\r\n").bytes.ends_with("plain"));
}

}  // namespace
}  // namespace zorvik::browser
