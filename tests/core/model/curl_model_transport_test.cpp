// The curl model transport against a recording stand-in for curl (exact argument vector, body,
// header pipe, exit mapping) and against the real /usr/bin/curl over loopback TLS (HTTP errors,
// curl's own time limit, the emergency stop killing the child).
#include "core/model/curl_model_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/foundation/input_halt.h"
#include "core/model/curl_stub.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::model {
namespace {

using namespace std::chrono_literals;
using test::CurlStub;
using test::LoopbackTlsServer;
using test::ScopedEnv;
using test::ServerExchange;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTransportToken = "tok-Secret-123";

CurlModelRequest request_for(ModelRole role, std::optional<std::string_view> hash, std::string_view url,
                             std::string_view body) {
  CurlModelRequest request;
  request.url = url;
  request.bearer = kTransportToken;
  request.body = body;
  request.surface = "control";
  request.role = role;
  request.context_hash = hash;
  return request;
}

// The stop is process-wide: every test leaves it released.
class CurlTransport : public ::testing::Test {
 protected:
  void TearDown() override { foundation::input_halt_release(nullptr); }
};

TEST_F(CurlTransport, TokenTravelsThroughThePipeAndHeadersFollowTheRole) {
  struct Row {
    ModelRole role;
    std::optional<std::string_view> hash;
    std::vector<std::string> headers;  // the -H values after the pipe source and content type
  };
  const Row rows[] = {
      {ModelRole::Brenn,
       "ctx-77",
       {"X-Zorvik-Surface: control", "X-Zorvik-Model-Role: brenn", "X-Zorvik-Context-Hash: ctx-77"}},
      {ModelRole::Quorin, std::nullopt, {"X-Zorvik-Surface: control", "X-Zorvik-Model-Role: quorin"}},
      // The auxiliary role sends no role header; an empty hash sends no hash header.
      {ModelRole::Other, "", {"X-Zorvik-Surface: control"}},
  };
  for (const auto& row : rows) {
    CurlStub stub;
    stub.reply(R"({"ok":true})");
    const std::string body = R"({"model":"m","z":"ü"})";
    auto text = curl_model_transport(request_for(row.role, row.hash, "https://proxy.test/v1/responses", body));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, R"({"ok":true})");

    const auto call = stub.call(1);
    std::vector<std::string> expected{
        stub.program(), "-q", "-sS", "-X", "POST", "-H", "@/dev/fd/3", "-H", "Content-Type: application/json"};
    for (const auto& header : row.headers) {
      expected.emplace_back("-H");
      expected.push_back(header);
    }
    for (const char* tail : {"--max-time", "60", "--data-binary", "@-", "https://proxy.test/v1/responses"})
      expected.emplace_back(tail);
    EXPECT_EQ(call.argv, expected);
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find(kTransportToken), std::string::npos) << arg;
    EXPECT_EQ(call.fd3, "Authorization: Bearer " + std::string(kTransportToken) + "\n");
    EXPECT_EQ(call.stdin_text, body);
  }
}

TEST_F(CurlTransport, ExitCodesSignalsAndBytesOfTheChild) {
  struct Row {
    const char* name;
    std::string script_tail;  // shell run after recording, in place of the canned reply
    std::optional<std::string> text;
    std::optional<std::string> network_error;
  };
  const Row rows[] = {
      {"timeout", "echo '  curl: (28) Operation timed out after 60001 milliseconds  ' >&2; exit 28", std::nullopt,
       "curl exit 28: curl: (28) Operation timed out after 60001 milliseconds"},
      {"refused", "echo 'curl: (7) Failed to connect' >&2; exit 7", std::nullopt,
       "curl exit 7: curl: (7) Failed to connect"},
      {"killed", "echo partial; kill -9 $$", std::nullopt, "curl killed by signal 9: "},
      // Ill-formed UTF-8 in the answer is replaced, not refused.
      {"bad utf-8", R"(printf 'a\377b'; exit 0)",
       std::string("a\xEF\xBF\xBD"
                   "b"),
       std::nullopt},
      {"bad utf-8 in stderr", R"(printf 'x\377 ' >&2; exit 6)", std::nullopt, "curl exit 6: x\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CurlStub stub;
    stub.script(row.script_tail);
    auto text = curl_model_transport(request_for(ModelRole::Mirel, std::nullopt, "https://proxy.test/v1/x", "{}"));
    if (row.text) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *row.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), (Error{"network", *row.network_error, true}));
    }
  }
}

TEST_F(CurlTransport, NothingStartsWithoutAProgramALeaseOrAOneLineToken) {
  {
    CurlStub stub;
    stub.use_program("/nonexistent/curl");
    auto text = curl_model_transport(request_for(ModelRole::Brenn, std::nullopt, "https://proxy.test/v1/x", "{}"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), (Error{"network", "curl spawn: No such file or directory", true}));
  }
  {
    CurlStub stub;
    auto request = request_for(ModelRole::Brenn, std::nullopt, "https://proxy.test/v1/x", "{}");
    request.bearer = "tok\r\nX-Injected: 1";
    auto text = curl_model_transport(request);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "auth");
    EXPECT_EQ(stub.calls(), 0);
  }
  {
    CurlStub stub;
    foundation::engage_input_halt("you pressed STOP ALL", false);
    auto text = curl_model_transport(request_for(ModelRole::Brenn, std::nullopt, "https://proxy.test/v1/x", "{}"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), (Error{"input_halted", "model request terminated by global halt", false}));
    EXPECT_EQ(stub.calls(), 0);
  }
}

TEST(CurlHaltErrors, EachReasonHasItsCodeAndNoneIsRetryable) {
  using foundation::OutboundStop;
  EXPECT_EQ(halt_reason_error(OutboundStop::halted),
            (Error{"input_halted", "model request terminated by global halt", false}));
  EXPECT_EQ(halt_reason_error(OutboundStop::approval_pending),
            (Error{"approval_pending", "model request terminated while human approval is pending", false}));
  EXPECT_EQ(halt_reason_error(OutboundStop::lease_expired),
            (Error{"input_cancelled", "model request cancelled because its global execution lease expired", false}));
}

// A release of the stop expires the leases taken before it, so a call running across it ends too.
TEST_F(CurlTransport, ReleaseDuringTheCallExpiresItsLease) {
  CurlStub stub;
  stub.script("echo late; sleep 30");
  auto pending = std::async(std::launch::async, [] {
    return curl_model_transport(request_for(ModelRole::Brenn, std::nullopt, "https://proxy.test/v1/x", "{}"));
  });
  ASSERT_TRUE(stub.wait_started(5s));
  foundation::input_halt_release(nullptr);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto text = pending.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "input_cancelled");
}

// A caller that lets go (a dropped call) ends curl and everything it started.
TEST_F(CurlTransport, CallersStopEndsTheWholeGroup) {
  CurlStub stub;
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  stub.script("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return curl_model_transport(request_for(ModelRole::Brenn, std::nullopt, "https://proxy.test/v1/x", "{}"),
                                stop.get_token());
  });
  ASSERT_TRUE(stub.wait_started(5s));
  while (test::read_text_file(pid_file).empty()) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto text = pending.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "network");
  EXPECT_FALSE(text.error().retryable);
  const pid_t grandchild = std::stoi(test::read_text_file(pid_file));
  EXPECT_TRUE(test::ends_within(grandchild, 2s)) << "the background sleep survived";
}

// ---- the real curl over loopback TLS ----

// A loopback server whose CA is trusted through SSL_CERT_FILE, as a user's own CA would be given.
struct TrustedServer {
  explicit TrustedServer(LoopbackTlsServer::Script script) : server(std::move(script)), trust(server.ca_pem()) {}

  LoopbackTlsServer server;
  test::TrustedCa trust;
};

TEST_F(CurlTransport, RealCurlReturnsAnHttpErrorBodyAsText) {
  TrustedServer trusted(
      [](ServerExchange& ex) { ex.send_whole(500, "application/json", R"({"error":{"message":"proxy broke"}})"); });
  const std::string body = R"({"input":[],"model":"gpt-5.6-brenn"})";
  auto text = curl_model_transport(request_for(ModelRole::Brenn, "ctx-1", trusted.server.url("/v1/responses"), body));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"error":{"message":"proxy broke"}})");

  const auto requests = trusted.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kTransportToken));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-zorvik-surface"), "control");
  EXPECT_EQ(requests[0].header("x-zorvik-model-role"), "brenn");
  EXPECT_EQ(requests[0].header("x-zorvik-context-hash"), "ctx-1");
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(CurlTransport, RealCurlGivesUpAtItsTimeLimitWithExitTwentyEight) {
  TrustedServer trusted([](ServerExchange& ex) { ex.stall(5s); });
  test_seams::set_curl_max_time("1");
  const auto started = Clock::now();
  auto text =
      curl_model_transport(request_for(ModelRole::Dovan, std::nullopt, trusted.server.url("/v1/responses"), "{}"));
  test_seams::set_curl_max_time(std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "network");
  EXPECT_TRUE(text.error().retryable);
  EXPECT_TRUE(text.error().message.starts_with("curl exit 28: curl: (28) ")) << text.error().message;
  EXPECT_LT(Clock::now() - started, 4s);
}

TEST_F(CurlTransport, RealCurlIsKilledWithinASecondWhenTheStopEngages) {
  std::promise<void> arrived;
  TrustedServer trusted([&](ServerExchange& ex) {
    arrived.set_value();
    ex.stall(10s);
  });
  auto pending = std::async(std::launch::async, [&] {
    return curl_model_transport(request_for(ModelRole::Brenn, std::nullopt, trusted.server.url("/v1/responses"), "{}"));
  });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  const auto children = test::running_children_named("curl");
  ASSERT_EQ(children.size(), 1u);

  const auto engaged = Clock::now();
  foundation::engage_input_halt("you pressed STOP ALL", false);
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - engaged, 1s);
  auto text = pending.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), (Error{"input_halted", "model request terminated by global halt", false}));
  // Killed and reaped: nothing is left of it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(children[0])));
}

}  // namespace
}  // namespace zorvik::model
