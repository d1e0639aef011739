// The HTTPS client's connection pool against keep-alive loopback servers that count the
// connections they accept: requests from several clients and threads share one connection and
// none of a request's own state, a connection never serves another host, port or trust, a
// connection the server closed in between is replaced without an error, and an answer not read
// to its end leaves no connection behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/https_client.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::net {
namespace {

using namespace std::chrono_literals;
using test::LoopbackTlsServer;
using test::ServerExchange;
using test::TlsServerPlace;

std::shared_ptr<const HttpsClient> pool_test_client(std::string user_agent = "pool-test") {
  HttpsSettings settings;
  settings.user_agent = std::move(user_agent);
  settings.connect_timeout = 5s;
  settings.read_timeout = 10s;
  auto built = HttpsClient::build(std::move(settings));
  EXPECT_TRUE(built) << built.error().message;
  return built ? *built : nullptr;
}

struct PoolReply {
  TransferOutcome outcome;
  BoundedBody answer;
};

PoolReply pool_get(const HttpsClient& client, const std::string& url, const std::vector<std::string>& headers = {},
                   std::size_t bound = 1 << 20) {
  PoolReply reply;
  HttpBodySink sink = bounded_body_sink(reply.answer, bound);
  reply.outcome = client.get(url, headers, sink, {});
  return reply;
}

PoolReply pool_post(const HttpsClient& client, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers = {}) {
  PoolReply reply;
  HttpBodySink sink = bounded_body_sink(reply.answer, 1 << 20);
  reply.outcome = client.post(url, headers, body, sink, {});
  return reply;
}

void expect_pool_answer(const PoolReply& reply, const std::string& body) {
  EXPECT_EQ(reply.outcome.end, TransferEnd::complete) << reply.outcome.error.message;
  EXPECT_EQ(reply.answer.status, 200);
  EXPECT_EQ(reply.answer.body, body);
}

// Answers "<method> <target> <body>".
void pool_echo(ServerExchange& ex) {
  const auto& request = ex.request();
  ex.send_whole(200, "text/plain", request.method + " " + request.target + " " + request.body);
}

TEST(HttpsConnectionPool, RequestsFromSeveralClientsAndThreadsShareOneConnectionAndNoRequestState) {
  LoopbackTlsServer server(pool_echo, TlsServerPlace{.keep_alive = true});
  test::TrustedCa trust(server.ca_pem());
  const auto first = pool_test_client("pool-first");
  const auto second = pool_test_client("pool-second");
  ASSERT_TRUE(first && second);

  expect_pool_answer(pool_post(*first, server.url("/a"), "payload", {"Authorization: Bearer one", "X-Only-First: 1"}),
                     "POST /a payload");
  PoolReply from_thread;
  std::thread([&] { from_thread = pool_get(*second, server.url("/b")); }).join();
  expect_pool_answer(from_thread, "GET /b ");
  expect_pool_answer(pool_get(*first, server.url("/c")), "GET /c ");

  EXPECT_EQ(server.connections(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer one");
  EXPECT_EQ(requests[0].header("user-agent"), "pool-first");
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(requests[i].target);
    EXPECT_FALSE(requests[i].has_header("authorization"));
    EXPECT_FALSE(requests[i].has_header("x-only-first"));
    EXPECT_FALSE(requests[i].has_header("content-length"));
    EXPECT_TRUE(requests[i].body.empty());
  }
  EXPECT_EQ(requests[1].header("user-agent"), "pool-second");
  EXPECT_EQ(requests[2].header("user-agent"), "pool-first");
}

TEST(HttpsConnectionPool, AConnectionServesOnlyItsOwnHostPortAndTrust) {
  LoopbackTlsServer server(pool_echo, TlsServerPlace{.dns_names = {"localhost"}, .keep_alive = true});
  LoopbackTlsServer other(pool_echo, TlsServerPlace{.keep_alive = true});
  test::TrustedCa both(server.ca_pem() + other.ca_pem());
  const std::string by_address = server.url("/");
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
  const auto client = pool_test_client();
  ASSERT_TRUE(client);
  for (int round = 0; round < 2; ++round) {
    for (const auto& url : {by_address, other.url("/"), by_name}) {
      SCOPED_TRACE(url);
      expect_pool_answer(pool_get(*client, url), "GET / ");
    }
  }
  EXPECT_EQ(server.connections(), 2) << "one per host name";
  EXPECT_EQ(other.connections(), 1);

  // Under a trust that leaves the server's CA out, its open connection is not taken: the new one
  // is refused before any request is sent.
  const auto requests_before = server.requests().size();
  {
    test::TrustedCa narrower(other.ca_pem());
    const auto untrusting = pool_test_client();
    ASSERT_TRUE(untrusting);
    const auto refused = pool_get(*untrusting, by_address);
    EXPECT_EQ(refused.outcome.end, TransferEnd::failed);
    EXPECT_EQ(refused.outcome.error.code, "connect");
  }
  EXPECT_EQ(server.requests().size(), requests_before);
  EXPECT_EQ(server.connections(), 3);
  // Back under the first trust, the first connection is still there for it.
  const auto trusting = pool_test_client();
  ASSERT_TRUE(trusting);
  expect_pool_answer(pool_get(*trusting, by_address), "GET / ");
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpsConnectionPool, AConnectionTheServerClosedIsReplacedWithoutAnError) {
  // The server ends each connection after its answer without announcing it, as an idle limit does;
  // the next request comes at once (racing the close) or after the close has arrived.
  for (const auto pause : {0ms, 200ms}) {
    SCOPED_TRACE(pause.count());
    LoopbackTlsServer server(
        [](ServerExchange& ex) {
          pool_echo(ex);
          ex.close_after();
        },
        TlsServerPlace{.keep_alive = true});
    test::TrustedCa trust(server.ca_pem());
    const auto client = pool_test_client();
    ASSERT_TRUE(client);
    for (int i = 0; i < 4; ++i) {
      const std::string body = "call-" + std::to_string(i);
      expect_pool_answer(pool_post(*client, server.url("/p"), body), "POST /p " + body);
      std::this_thread::sleep_for(pause);
    }
    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(server.requests().size(), 4u);
  }
}

TEST(HttpsConnectionPool, AnAnswerNotReadToItsEndLeavesNoConnectionBehind) {
  LoopbackTlsServer server(
      [](ServerExchange& ex) {
        ex.send_whole(200, "text/plain", ex.request().target == "/large" ? std::string(256 * 1024, 'x') : "small");
      },
      TlsServerPlace{.keep_alive = true});
  test::TrustedCa trust(server.ca_pem());
  const auto client = pool_test_client();
  ASSERT_TRUE(client);
  const auto cut = pool_get(*client, server.url("/large"), {}, 1024);
  EXPECT_EQ(cut.outcome.end, TransferEnd::sink_stopped);
  EXPECT_TRUE(cut.answer.too_large);
  expect_pool_answer(pool_get(*client, server.url("/small")), "small");
  expect_pool_answer(pool_get(*client, server.url("/small")), "small");
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace zorvik::net
