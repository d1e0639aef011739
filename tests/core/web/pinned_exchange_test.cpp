// The pinned exchange against the loopback TLS server, reached by a name the tests' resolver
// table admits: what the server receives, the redirect rules as one table, the response bounds,
// the emergency stop and the total deadline, and the pinning itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/foundation/input_halt.h"
#include "core/web/host_lookup.h"
#include "core/web/pinned_exchange.h"
#include "net/https_client.h"
#include "support/loopback_tls_server.h"

namespace zorvik::web {
namespace {

using namespace std::chrono_literals;

std::string raw_head(int status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

std::vector<std::string> numbered_headers(int count) {
  std::vector<std::string> out{"Content-Length: 2", "Connection: close"};
  for (int i = static_cast<int>(out.size()); i < count; ++i) out.push_back("X-H" + std::to_string(i) + ": v");
  return out;
}

class PinnedExchange : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  std::atomic<bool> peer_closed_early{false};
  std::atomic<bool> body_sent{false};
  test::LoopbackTlsServer server{[this](test::ServerExchange& ex) { answer(ex); },
                                 test::TlsServerPlace{0, {"fetch.test", "other.test"}}};
  test::TrustedCa trust{server.ca_pem()};

  void SetUp() override {
    clear_test_resolve_table();
    set_test_resolve_entry("fetch.test", {{"127.0.0.1"}, true});
    set_test_resolve_entry("other.test", {{"127.0.0.1"}, true});
    set_test_resolve_entry("private.test", {{"10.0.0.1"}});
  }
  void TearDown() override {
    clear_test_resolve_table();
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
  }

  std::string url(std::string_view path, std::string_view host = "fetch.test") const {
    return "https://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }
  std::string path_of(const ValidatedOutboundUrl& u) const { return u.path_and_query; }

  void answer(test::ServerExchange& ex) {
    const std::string target = ex.request().target;
    const auto redirect = [&](int status, const std::string& location) {
      ex.send_whole(status, "", "", {"Location: " + location});
    };
    if (target == "/r301") return redirect(301, "/echo");
    if (target == "/r302") return redirect(302, "/echo");
    if (target == "/r303") return redirect(303, "/echo");
    if (target == "/r307") return redirect(307, "/echo");
    if (target == "/r308") return redirect(308, "/echo");
    if (target == "/relative/here") return redirect(302, "there?q=1");
    if (target == "/chain1") return redirect(302, "/chain2");
    if (target == "/chain2") return redirect(302, "/chain3");
    if (target == "/chain3") return redirect(302, "/echo");
    if (target == "/other-port") return redirect(302, "https://fetch.test:" + std::to_string(server.port() + 1) + "/");
    if (target == "/other-host") return redirect(302, "https://other.test:" + std::to_string(server.port()) + "/echo");
    if (target == "/plain-http") return redirect(302, "http://fetch.test:" + std::to_string(server.port()) + "/echo");
    if (target == "/two-locations") return void(ex.send_whole(302, "", "", {"Location: /echo", "location: /echo"}));
    if (target == "/no-location") return void(ex.send_whole(302, "", ""));
    if (target == "/r300") return void(ex.send_whole(300, "text/plain", "choose"));
    if (target == "/r304") return void(ex.send_raw(raw_head(304, {"Connection: close"})));
    if (target == "/headers64") return void(ex.send_raw(raw_head(200, numbered_headers(64)) + "ok"));
    if (target == "/headers65") return void(ex.send_raw(raw_head(200, numbered_headers(65)) + "ok"));
    if (target == "/announced-big") {
      ex.send_raw(raw_head(200, {"Content-Length: 5000", "Connection: close"}));
      // The client must leave before a body byte is sent.
      peer_closed_early = ex.wait_peer_closed(3s);
      if (!peer_closed_early) body_sent = ex.send_raw(std::string(5000, 'x'));
      return;
    }
    if (target == "/unannounced-big") {
      ex.send_head(200, "text/plain", true);
      for (int i = 0; i < 20 && ex.send_chunk(std::string(100, 'x')); ++i) {
      }
      ex.end_chunks();
      return;
    }
    if (target == "/slow") {
      ex.send_head(200, "text/plain", true);
      ex.send_chunk("first");
      peer_closed_early = ex.wait_peer_closed(8s);
      return;
    }
    if (target == "/stall") return ex.stall(4s);
    // Everything else echoes what came.
    std::string names;
    for (const auto& n : ex.request().header_names) names += n + ",";
    ex.send_whole(200, "text/plain", ex.request().method + " " + ex.request().body, {"X-Names: " + names});
  }

  static OutboundBounds bounds(std::uint32_t max_redirects = 5) {
    OutboundBounds b;
    b.time_limit = 15s;
    b.max_request_body = 1 << 20;
    b.max_response_body = 1000;
    b.max_header_bytes = 32768;
    b.max_request_headers = 32;
    b.max_response_headers = 64;
    b.max_redirects = max_redirects;
    return b;
  }

  static Result<PinnedResponse> exchange(const OutboundRequest& request, const OutboundBounds& b,
                                         std::stop_token stop = {}) {
    auto lease = foundation::take_outbound_lease();
    if (!lease) return fail(lease.error());
    return outbound_with_total_deadline(request, b, *lease, stop);
  }
};

TEST_F(PinnedExchange, ServerReceivesExactlyTheTargetAndTheCallersHeaders) {
  OutboundRequest request = outbound_body_raw(url("/a/%7Euser/b?x=1%20y&z=%2F&empty="));
  request.headers = {{"X-Second", "2"}, {"x-first", "1"}, {"X-Empty", ""}, {"Authorization", "Bearer t"}};
  auto got = exchange(request, bounds());
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests.front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/%7Euser/b?x=1%20y&z=%2F&empty=");
  // Host first, then the caller's headers in their order and nothing the client would add by itself.
  EXPECT_EQ(seen.header_names, (std::vector<std::string>{"host", "x-second", "x-first", "x-empty", "authorization"}));
  EXPECT_EQ(seen.header("host"), "fetch.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("x-empty"), "");

  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET ");
  EXPECT_EQ(got->final_url, url("/a/%7Euser/b?x=1%20y&z=%2F&empty="));
  ASSERT_EQ(got->hops.size(), 1u);
  // Response headers in order, names lower-cased.
  std::vector<std::string> names;
  for (const auto& h : got->headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-names", "content-length", "connection"}));

  auto posted = exchange(outbound_body_json(url("/echo"), {}, R"({"a":1})"), bounds());
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->body, R"(POST {"a":1})");
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");
  EXPECT_EQ(server.requests().back().header_names,
            (std::vector<std::string>{"host", "content-type", "content-length"}));
  OutboundRequest patch = outbound_body_json(url("/echo"), {}, "[]");
  patch.method = OutboundMethod::patch;
  auto patched = exchange(patch, bounds());
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->body, "PATCH []");
}

TEST_F(PinnedExchange, RedirectsFollowOnlyTheirRules) {
  struct Case {
    const char* path;
    OutboundMethod method;
    std::uint32_t max_redirects;
    std::string expected;  // "status body | hop paths" or "code: message"
  };
  const std::string other_origin = "redirect_origin_changed: redirect changed the owner-authorized HTTPS origin";
  const std::vector<Case> cases = {
      {"/r301", OutboundMethod::get, 5, "200 GET  | /r301 /echo"},
      {"/r302", OutboundMethod::get, 5, "200 GET  | /r302 /echo"},
      {"/r303", OutboundMethod::get, 5, "200 GET  | /r303 /echo"},
      {"/r307", OutboundMethod::get, 5, "200 GET  | /r307 /echo"},
      {"/r308", OutboundMethod::get, 5, "200 GET  | /r308 /echo"},
      {"/r307", OutboundMethod::post, 5, "200 POST payload | /r307 /echo"},
      {"/r308", OutboundMethod::put, 5, "200 PUT payload | /r308 /echo"},
      {"/r302", OutboundMethod::post, 5,
       "redirect_method_changed: credentialed POST/PUT redirects must use 307 or 308"},
      {"/r301", OutboundMethod::patch, 5,
       "redirect_method_changed: credentialed POST/PUT redirects must use 307 or 308"},
      {"/relative/here", OutboundMethod::get, 5, "200 GET  | /relative/here /relative/there?q=1"},
      {"/r302", OutboundMethod::get, 0, "redirect_forbidden: redirect limit reached before following the response"},
      {"/chain1", OutboundMethod::get, 2, "too_many_redirects: redirect limit reached before following the response"},
      {"/chain1", OutboundMethod::get, 3, "200 GET  | /chain1 /chain2 /chain3 /echo"},
      {"/two-locations", OutboundMethod::get, 5,
       "response_header_invalid: response supplied duplicate location headers"},
      {"/no-location", OutboundMethod::get, 5, "redirect_invalid: redirect response omitted Location"},
      {"/other-port", OutboundMethod::get, 5, other_origin},
      {"/other-host", OutboundMethod::get, 5, other_origin},
      {"/plain-http", OutboundMethod::get, 5, "invalid_url: only HTTPS destinations are allowed"},
      {"/r300", OutboundMethod::get, 5, "300 choose | /r300"},
      {"/r304", OutboundMethod::get, 5, "304  | /r304"},
  };
  for (const auto& c : cases) {
    OutboundRequest request = outbound_body_raw(url(c.path));
    request.method = c.method;
    if (c.method != OutboundMethod::get) request.body = "payload";
    auto got = exchange(request, bounds(c.max_redirects));
    std::string verdict;
    if (got) {
      verdict = std::to_string(got->status) + " " + got->body + " |";
      for (const auto& hop : got->hops) verdict += " " + path_of(hop);
      EXPECT_EQ(got->final_url, got->hops.back().canonical_url) << c.path;
    } else {
      verdict = got.error().code + ": " + got.error().message;
    }
    EXPECT_EQ(verdict, c.expected) << c.path << " max " << c.max_redirects;
  }
  // The 307 replayed its body to the new location.
  bool replayed = false;
  for (const auto& r : server.requests()) replayed = replayed || (r.target == "/echo" && r.body == "payload");
  EXPECT_TRUE(replayed);
}

TEST_F(PinnedExchange, ResponseBoundsEndTheTransfer) {
  auto at_limit = exchange(outbound_body_raw(url("/headers64")), bounds());
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->headers.size(), 64u);
  auto over = exchange(outbound_body_raw(url("/headers65")), bounds());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code + ": " + over.error().message,
            "response_headers_too_large: response headers exceeded the configured bound");

  auto announced = exchange(outbound_body_raw(url("/announced-big")), bounds());
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().code + ": " + announced.error().message,
            "response_too_large: response content-length exceeded the configured bound");
  // The server saw the connection go before it sent a body byte.
  for (int i = 0; i < 100 && !peer_closed_early; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(peer_closed_early);
  EXPECT_FALSE(body_sent);

  auto streamed = exchange(outbound_body_raw(url("/unannounced-big")), bounds());
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().code + ": " + streamed.error().message,
            "response_too_large: response body exceeded the configured bound");
}

TEST_F(PinnedExchange, EmergencyStopEndsASlowBodyAtOnce) {
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  const auto request = outbound_body_raw(url("/slow"));
  const auto b = bounds();
  auto running = std::async(std::launch::async, [&] { return outbound_with_total_deadline(request, b, *lease); });
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("test stop", false);
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 1s);
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code + ": " + got.error().message, "halted: outbound operation cancelled by global halt");
  for (int i = 0; i < 100 && !peer_closed_early; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(peer_closed_early);
}

TEST_F(PinnedExchange, TotalDeadlineCoversTheWholeExchange) {
  auto b = bounds();
  b.time_limit = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto got = exchange(outbound_body_raw(url("/stall")), b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(PinnedExchange, NothingIsSentWhereTheFactsDoNotHold) {
  // Facts of another query connect nowhere.
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto checked = validate_outbound_url(url("/echo?x=1"));
  ASSERT_TRUE(checked);
  auto facts = preflight_outbound_destination(*checked, *lease);
  ASSERT_TRUE(facts) << facts.error().message;
  auto mismatch = pinned_request_send(outbound_body_raw(url("/echo?x=2")), *facts, bounds(), *lease);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code + ": " + mismatch.error().message,
            "preflight_binding_mismatch: request URL does not match the resolved preflight facts");

  // A name with a private answer is refused in the preflight.
  auto refused = exchange(outbound_body_raw(url("/echo", "private.test")), bounds());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "dns_forbidden");

  // The request bounds are checked before anything else.
  auto bad_header = outbound_body_raw(url("/echo"));
  bad_header.headers = {{"Host", "elsewhere"}};
  EXPECT_EQ(exchange(bad_header, bounds()).error().code, "header_forbidden");
  EXPECT_EQ(server.connections(), 0);

  // The facts as they came do connect.
  auto sent = pinned_request_send(outbound_body_raw(url("/echo?x=1")), *facts, bounds(), *lease);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PinnedExchange, ConnectionGoesToNoAddressButThePinnedOnes) {
  // The client reads its trust when it is built.
  const auto send = [&](std::string host, std::uint16_t port, std::vector<std::string> addresses) {
    net::PinnedRequest request;
    request.host = std::move(host);
    request.port = port;
    request.addresses = std::move(addresses);
    request.path_and_query = "/echo";
    net::HttpBodySink sink;
    sink.on_chunk = [](std::string_view) { return true; };
    auto client = net::HttpsClient::build({});
    EXPECT_TRUE(client);
    return (*client)->send_pinned(request, sink, {});
  };
  // The name is never looked up: it goes to the pinned address, where nothing listens.
  auto elsewhere = send("fetch.test", server.port(), {"127.0.0.2"});
  EXPECT_EQ(elsewhere.end, net::TransferEnd::failed);
  EXPECT_EQ(elsewhere.error.code, "connect");
  EXPECT_EQ(server.connections(), 0);
  auto pinned = send("fetch.test", server.port(), {"127.0.0.1"});
  EXPECT_EQ(pinned.end, net::TransferEnd::complete) << pinned.error.message;
  EXPECT_EQ(server.connections(), 1);

  // An IPv6 literal is dialled by curl as written; the socket guard refuses it all the same
  // when it is not among the pinned addresses, though a server listens there.
  test::LoopbackTlsServer v6_server([](test::ServerExchange& ex) { ex.send_whole(200, "text/plain", "v6"); },
                                    test::TlsServerPlace{0, {}, true});
  test::TrustedCa v6_trust{v6_server.ca_pem()};
  auto refused = send("::1", v6_server.port(), {"::2"});
  EXPECT_EQ(refused.end, net::TransferEnd::failed);
  EXPECT_EQ(refused.error.code, "connect");
  EXPECT_EQ(v6_server.connections(), 0);
  auto admitted = send("::1", v6_server.port(), {"::1"});
  EXPECT_EQ(admitted.end, net::TransferEnd::complete) << admitted.error.code << ": " << admitted.error.message;
  EXPECT_EQ(v6_server.connections(), 1);
}

}  // namespace
}  // namespace zorvik::web
