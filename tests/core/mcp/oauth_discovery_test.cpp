// OAuth metadata discovery: the candidates, the reader and the JSON form as tables, and the
// command against a TLS metadata server named auth.test: the first candidate's HTML page, the
// second's document, unsafe server URLs that reach nothing, and the stop during a stalled fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/foundation/input_halt.h"
#include "core/mcp/commands.h"
#include "core/mcp/oauth_discovery.h"
#include "core/web/host_lookup.h"
#include "core/web/outbound_url.h"
#include "support/input_halt_reset.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::mcp {
namespace {

// Tests OAuth metadata discovery from two sides: the URL and JSON functions directly, then the
// whole command over a real TLS connection. The fixture wraps a server URL in the command's JSON
// arguments, the resolver table sends the test name to the local server's port, and that server's
// record of requests shows what was really fetched. The resolver table and the stop outlive a
// single call, so the fixture clears both after each test.
TEST(OAuthDiscoveryRules, CandidatesOriginsAndDocuments) {
  // The order matters, because the first candidate that parses wins: two sit below the URL's own
  // path, and the last falls back to the origin.
  const std::array<std::string, 3> mcp{"https://a.test/mcp/.well-known/oauth-authorization-server",
                                       "https://a.test/mcp/.well-known/openid-configuration",
                                       "https://a.test/.well-known/oauth-authorization-server"};
  // However many slashes end the URL, they are dropped before the suffix is joined, so no
  // candidate contains a double slash.
  for (const char* url : {"https://a.test/mcp", "https://a.test/mcp/", "https://a.test/mcp///"})
    EXPECT_EQ(oauth_metadata_candidates(url), mcp) << url;
  // With no path, the first and third candidates are the same URL. The list is not thinned of
  // duplicates.
  EXPECT_EQ(oauth_metadata_candidates("https://a.test")[0], oauth_metadata_candidates("https://a.test")[2]);
  // The origin runs up to the first slash after "://". A question mark does not end it, so "?x=1"
  // stays and "/y" goes.
  EXPECT_EQ(url_origin("https://a.test?x=1/y"), "https://a.test?x=1");
  // Without a scheme there is no origin to cut out, and the text comes back unchanged.
  EXPECT_EQ(url_origin("a.test/x"), "a.test/x");

  struct Case {
    std::string body;
    std::string expected;  // the JSON form or the reason
  };
  const std::string nulls =
      R"("registration_endpoint":null,"scopes_supported":null,"response_types_supported":null,"grant_types_supported":null,"code_challenge_methods_supported":null})";
  const std::string html = "<html>" + std::string(200, 'p') + "</html>";
  // The 119 letters leave room for one more byte in a 120-byte excerpt, but the next character
  // takes two. The excerpt has to stop at 119 bytes rather than split it.
  const std::string cut = std::string(119, 'x') + "\xc3\xa9" + "tail";
  // A required field of the wrong type counts as missing, and so does every field of an array
  // body. Optional lists are more lenient: ["a",2,"b"] keeps "a" and "b", [1] becomes an empty
  // list, and the plain string "a b" becomes null.
  const std::vector<Case> cases{
      {R"({"issuer":"x","authorization_endpoint":"y"})", "missing required 'token_endpoint'"},
      {R"({"issuer":"x","authorization_endpoint":"y","token_endpoint":"z"})",
       R"({"issuer":"x","authorization_endpoint":"y","token_endpoint":"z",)" + nulls},
      {R"({"issuer":1,"authorization_endpoint":"y","token_endpoint":"z"})", "missing required 'issuer' field"},
      {R"([1])", "missing required 'issuer' field"},
      {R"({"issuer":"x","token_endpoint":"z"})", "missing required 'authorization_endpoint'"},
      {R"({"issuer":"x","authorization_endpoint":"y","token_endpoint":"z","registration_endpoint":"r","scopes_supported":["a",2,"b"],"grant_types_supported":"a b","response_types_supported":[1]})",
       R"({"issuer":"x","authorization_endpoint":"y","token_endpoint":"z","registration_endpoint":"r","scopes_supported":["a","b"],"response_types_supported":[],"grant_types_supported":null,"code_challenge_methods_supported":null})"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_oauth_server_metadata(c.body);
    EXPECT_EQ(parsed ? serialize_oauth_server_metadata(*parsed) : parsed.error().message, c.expected) << c.body;
  }
  auto page = parse_oauth_server_metadata(html);
  ASSERT_FALSE(page);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(page.error().message.rfind("invalid JSON: ", 0), 0u);
  EXPECT_TRUE(page.error().message.ends_with("; first 120: " + html.substr(0, 120))) << page.error().message;
  auto split = parse_oauth_server_metadata(cut);
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().message.ends_with("; first 120: " + std::string(119, 'x'))) << split.error().message;
}

class OAuthDiscovery : public ::testing::Test {
 protected:
  void TearDown() override {
    web::clear_test_resolve_table();
    test::clear_input_halt();
  }
  static std::string rejection(const foundation::CommandOutcome& outcome) {
    return outcome ? "resolved: " + json_text(*outcome) : json_text(outcome.error());
  }
  static foundation::CommandOutcome discover(const std::string& url) {
    const Json args{{"serverUrl", url}};
    return oauth_discover_body({.name = "oauth_discover", .args = args});
  }
};

TEST_F(OAuthDiscovery, TheFirstUsableCandidateAnswersAndUnsafeUrlsReachNothing) {
  const std::string document =
      R"({"issuer":"https://auth.test","authorization_endpoint":"https://auth.test/a","token_endpoint":"https://auth.test/t","code_challenge_methods_supported":["S256"]})";
  // Only the second candidate has the document, so success needs the search to go on past the
  // first one's HTML page.
  test::LoopbackTlsServer server(
      [&](test::ServerExchange& exchange) {
        if (exchange.request().target == "/mcp/.well-known/openid-configuration") {
          exchange.send_whole(200, "application/json", document);
        } else {
          exchange.send_whole(404, "text/html", "<html>not here</html>");
        }
      },
      {.dns_names = {"auth.test"}});
  test::TrustedCa trust(server.ca_pem());
  // The entry supplies both address and port, which is how a URL without a port reaches the test
  // server. The second name maps to a private address that is not admitted.
  web::set_test_resolve_entry("auth.test", {.addresses = {"127.0.0.1"}, .admitted = true, .port = server.port()});
  web::set_test_resolve_entry("inside.test", {.addresses = {"10.0.0.7"}, .admitted = false, .port = server.port()});

  auto found = discover("https://auth.test/mcp/");
  ASSERT_TRUE(found) << rejection(found);
  EXPECT_EQ(
      json_text(*found),
      R"({"issuer":"https://auth.test","authorization_endpoint":"https://auth.test/a","token_endpoint":"https://auth.test/t","registration_endpoint":null,"scopes_supported":null,"response_types_supported":null,"grant_types_supported":null,"code_challenge_methods_supported":["S256"]})");
  const auto requests = server.requests();
  // Two requests mean that the third candidate was not fetched once the second had parsed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/mcp/.well-known/oauth-authorization-server");
  EXPECT_EQ(requests[0].header("accept"), "application/json");

  // Every candidate fails: the rejection carries the third one's failure.
  auto none = discover("https://auth.test/other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()["kind"], "discovery_failed");
  const std::string third = "https://auth.test/.well-known/oauth-authorization-server";
  EXPECT_EQ(none.error()["message"].get<std::string>().rfind(third + ": parse " + third + ": invalid JSON: ", 0), 0u)
      << json_text(none.error());

  const std::size_t seen = server.requests().size();
  // The refusal must carry the very message of the URL check, which shows that these URLs fail
  // there and not in a fetch.
  for (const std::string url : {"http://auth.test/mcp", "https://127.0.0.1/", "https://169.254.169.254/latest",
                                "file:///etc/passwd", "-K/etc/passwd"}) {
    auto refused = discover(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error()["kind"], "discovery_failed") << url;
    auto checked = web::validate_outbound_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(refused.error()["message"], checked.error().message) << url;
  }
  // This URL is well formed, so the refusal comes later, from the fetch. The address behind the
  // name is what is not admitted.
  auto inside = discover("https://inside.test/mcp");
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error()["message"].get<std::string>().find(": fetch https://inside.test/.well-known/"),
            std::string::npos)
      << json_text(inside.error());
  EXPECT_EQ(server.requests().size(), seen);
}

TEST_F(OAuthDiscovery, TheStopEndsAStalledDiscoveryAtOnce) {
  // The stall is far longer than the one second allowed below, so an early return can come only
  // from the stop.
  test::LoopbackTlsServer server([](test::ServerExchange& exchange) { exchange.stall(std::chrono::seconds(8)); },
                                 {.dns_names = {"auth.test"}});
  test::TrustedCa trust(server.ca_pem());
  web::set_test_resolve_entry("auth.test", {.addresses = {"127.0.0.1"}, .admitted = true, .port = server.port()});
  auto pending = std::async(std::launch::async, [] { return discover("https://auth.test/mcp"); });
  // Waiting for the recorded request puts the stop inside the fetch instead of before it.
  ASSERT_TRUE(test::wait_until([&] { return !server.requests().empty(); }, 5));
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("test stop", false);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, std::chrono::seconds(1));
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error()["kind"], "discovery_failed");
  // One request shows that the stop also ends the walk through the candidates: the second is not
  // tried.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zorvik::mcp
