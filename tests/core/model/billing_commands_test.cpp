// The billing commands against a loopback HTTPS stand-in for the web API, run by the real curl
// with the account credential in the private Secret Service: the requests as sent, the answers
// as read (HTTP errors and lone "error" answers are failures), and what fails before any request.
#include <gtest/gtest.h>

#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/model/account_client.h"
#include "core/model/account_commands_fixture.h"
#include "core/model/curl_stub.h"
#include "support/secret_session.h"

namespace zorvik {
namespace {

using test::outcome_text;
using test::run_model_command;

constexpr std::string_view kBearer = "bearer-token-0123456789";

class BillingCommands : public test::AccountCredentialTest {
 protected:
  void save_credential() { ASSERT_TRUE(foundation::save_account_credential("tenant-1", kBearer).has_value()); }
};

Json threshold(Json cents) { return Json{{"args", Json{{"rechargeThresholdCents", cents}}}}; }
Json tier(std::string_view t) { return Json{{"args", Json{{"tier", t}}}}; }

// The cause a refusal gives the owner's words for, "" for none.
std::string cause_of(const foundation::CommandOutcome& got) {
  if (got || !got.error().contains("debug")) return "";
  const OrderedJson& debug = got.error()["debug"];
  EXPECT_TRUE(debug["ownerText"].is_string()) << outcome_text(got);
  return debug["accountCause"].get<std::string>();
}

void expect_not_signed_in(const foundation::CommandOutcome& got) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()["kind"], "auth");
  EXPECT_EQ(got.error()["message"], "no Quillmere credentials saved (sign up first)");
  EXPECT_EQ(cause_of(got), "not_signed_in");
}

TEST_F(BillingCommands, ThresholdIsBoundedBeforeTheCredentialAndSentExactly) {
  test::WebApiStandIn api;
  // Out of bounds is refused before the (missing) credential is looked at.
  for (int cents : {499, 5001}) {
    EXPECT_EQ(outcome_text(run_model_command("billing_set_recharge_threshold", threshold(cents))),
              R"({"kind":"invalid","message":"rechargeThresholdCents must be between 500 and 5000"})");
  }
  expect_not_signed_in(run_model_command("billing_set_recharge_threshold", threshold(500)));
  EXPECT_EQ(api.connections(), 0);

  save_credential();
  api.answer(200, R"({"z":{"b":1,"a":2},"rechargeThresholdCents":500})");
  auto answer = run_model_command("billing_set_recharge_threshold", threshold(500));
  EXPECT_EQ(outcome_text(answer), R"({"rechargeThresholdCents":500,"z":{"a":2,"b":1}})");
  ASSERT_EQ(api.requests().size(), 1u);
  const auto request = api.requests()[0];
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.target, "/api/zorvik/billing/recharge-threshold");
  EXPECT_EQ(request.body, R"({"rechargeThresholdCents":500})");
  EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kBearer));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_TRUE(run_model_command("billing_set_recharge_threshold", threshold(5000)).has_value());
}

TEST_F(BillingCommands, ServiceErrorsAreFailuresNeverSuccesses) {
  save_credential();
  test::WebApiStandIn api;
  struct Case {
    int status;
    const char* body;
    const char* content_type;
    const char* outcome;  // of billing_set_recharge_threshold
  };
  const Case cases[] = {
      {200, R"({"error":"threshold locked"})", "application/json",
       R"({"kind":"upstream","message":"threshold locked"})"},
      // A lone error of any type is the service refusing; beside other members it is data.
      {200, R"({"error":{"code":7}})", "application/json", R"({"kind":"upstream","message":"HTTP 200: {\"code\":7}"})"},
      {200, R"({"error":5,"ok":true})", "application/json", R"({"error":5,"ok":true})"},
      {422, R"({"error":"out of range","detail":1})", "application/json",
       R"({"kind":"upstream","message":"HTTP 422: out of range"})"},
      {500, "<html>down</html>", "text/html", R"({"kind":"upstream","message":"HTTP 500; raw=<html>down</html>"})"},
      {200, "not json", "text/plain", nullptr},
  };
  for (const auto& c : cases) {
    api.answer(c.status, c.body, c.content_type);
    const std::string got = outcome_text(run_model_command("billing_set_recharge_threshold", threshold(700)));
    if (c.outcome != nullptr) {
      EXPECT_EQ(got, c.outcome) << c.body;
    } else {
      EXPECT_TRUE(got.starts_with(R"({"kind":"upstream","message":"parse response: )")) << got;
      EXPECT_TRUE(got.ends_with(R"(; raw=not json"})")) << got;
    }
  }
  // A refused token is named as such for the owner; the refusals above carry the service's words alone.
  for (int status : {401, 403}) {
    api.answer(status, R"({"error":"invalid token"})", "application/json");
    const auto refused = run_model_command("billing_status");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["message"], "HTTP " + std::to_string(status) + ": invalid token");
    EXPECT_EQ(cause_of(refused), "token_refused");
  }
}

TEST_F(BillingCommands, StatusIsTheWholeRecordOrAnError) {
  save_credential();
  test::WebApiStandIn api;
  api.answer(200, "{}");
  EXPECT_EQ(outcome_text(run_model_command("billing_status")),
            R"({"tenantId":null,"tier":null,"unbilledCents":null,"rechargeThresholdCents":null,)"
            R"("minRechargeThresholdCents":null,"maxRechargeThresholdCents":null,"hasPaymentMethod":null,)"
            R"("byoConfigured":null,"stripeCustomerId":null,"subscriptionId":null,"subscriptionStatus":null,)"
            R"("comp":null,"last5Charges":[]})");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "GET");
  EXPECT_EQ(api.requests()[0].target, "/api/zorvik/billing/status");
  EXPECT_EQ(api.requests()[0].body, "");

  api.answer(200, R"({"tier":"managed-10","last5Charges":[{"c":1}]})");
  auto status = run_model_command("billing_status");
  ASSERT_TRUE(status) << outcome_text(status);
  EXPECT_EQ((*status)["tier"], "managed-10");
  EXPECT_EQ(json_text((*status)["last5Charges"]), R"([{"c":1}])");

  struct Case {
    int status;
    const char* body;
    const char* message_start;
  };
  const Case refused[] = {
      {200, R"({"last5Charges":null})", "parse status: "},
      {200, R"({"unbilledCents":12.5})", "parse status: "},
      {200, R"({"error":"unauthorized"})", "HTTP 200: unauthorized"},
      {401, R"({"error":"unauthorized"})", "HTTP 401: unauthorized"},
      {503, "", "HTTP 503; raw="},
  };
  for (const auto& c : refused) {
    api.answer(c.status, c.body);
    auto got = run_model_command("billing_status");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error()["kind"], "upstream") << c.body;
    EXPECT_TRUE(got.error()["message"].get<std::string>().starts_with(c.message_start)) << outcome_text(got);
  }
}

TEST_F(BillingCommands, NoCredentialMeansNoRequest) {
  test::WebApiStandIn api;
  for (const char* command : {"billing_status", "billing_create_checkout_session"}) {
    SCOPED_TRACE(command);
    expect_not_signed_in(run_model_command(command, tier("byo-key")));
  }
  EXPECT_EQ(api.connections(), 0);
}

TEST_F(BillingCommands, ClosedPortIsACurlExit) {
  save_credential();
  std::string closed_url;
  {
    test::WebApiStandIn gone;  // its port is free again once it is gone
    closed_url = gone.url();
  }
  test::ScopedEnv address("ZORVIK_WEB_API_URL", closed_url);
  auto got = run_model_command("billing_status");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()["kind"], "network");
  EXPECT_TRUE(got.error()["message"].get<std::string>().starts_with("curl exit Some(7): curl: (7) "))
      << outcome_text(got);
  EXPECT_EQ(cause_of(got), "unreachable");
}

TEST_F(BillingCommands, CheckoutTiersAndAnswers) {
  test::WebApiStandIn api;
  // Tier rules come before the credential is read.
  EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", tier(" \u3000 "))),
            R"({"kind":"invalid","message":"tier required"})");
  EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", tier(" Managed-10 "))),
            R"({"kind":"invalid","message":"unsupported tier: Managed-10"})");
  EXPECT_EQ(api.connections(), 0);

  save_credential();
  api.answer(200, R"({"checkoutUrl":"https://pay.test/s/1"})");
  EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", tier(" managed-10\n"))),
            R"({"checkoutUrl":"https://pay.test/s/1","sessionId":null})");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].method, "POST");
  EXPECT_EQ(api.requests()[0].target, "/api/zorvik/billing/checkout-session");
  EXPECT_EQ(api.requests()[0].body, R"({"tier":"managed-10"})");

  api.answer(200, R"({"sessionId":"cs_1","checkoutUrl":"https://pay.test/s/2"})");
  EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", tier("byo-key"))),
            R"({"checkoutUrl":"https://pay.test/s/2","sessionId":"cs_1"})");
  for (const char* body : {R"({"checkoutUrl":7})", "[]", R"("x")"}) {
    api.answer(200, body);
    EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", tier("byo-key"))),
              R"({"kind":"upstream","message":"missing checkoutUrl in response"})")
        << body;
  }
}

// The shell's own argument errors: nothing is read or sent.
TEST_F(BillingCommands, IllTypedArgumentsAreRefusedByTheShell) {
  test::WebApiStandIn api;
  save_credential();
  EXPECT_EQ(outcome_text(run_model_command("billing_set_recharge_threshold")),
            R"("command billing_set_recharge_threshold missing required key args")");
  for (const Json& bad : {Json(-1), Json(700.5), Json("700"), Json(4294967296LL)}) {
    auto got = run_model_command("billing_set_recharge_threshold", threshold(bad));
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is_string());
    EXPECT_TRUE(got.error().get<std::string>().starts_with(
        "invalid args `args` for command `billing_set_recharge_threshold`: "))
        << outcome_text(got);
  }
  EXPECT_EQ(outcome_text(run_model_command("billing_create_checkout_session", Json{{"args", Json::object()}})),
            R"("invalid args `args` for command `billing_create_checkout_session`: missing field `tier`")");
  EXPECT_EQ(api.connections(), 0);
}

// The token never appears among curl's arguments: it comes through the pipe on descriptor 3.
TEST_F(BillingCommands, CurlGetsTheTokenThroughAPipeNotItsArguments) {
  save_credential();
  test::ScopedEnv address("ZORVIK_WEB_API_URL", "https://api.maker.test/");
  test::CurlStub curl;
  curl.reply("{\"tier\":\"byo-key\"}\n200");
  auto status = run_model_command("billing_status");
  ASSERT_TRUE(status) << outcome_text(status);
  EXPECT_EQ((*status)["tier"], "byo-key");
  const auto call = curl.call(1);
  EXPECT_EQ(call.argv,
            (std::vector<std::string>{curl.program(), "-q", "-sS", "-X", "GET", "-H", "Content-Type: application/json",
                                      "--max-time", "20", "-H", "@/dev/fd/3", "--proto", "=https", "--write-out",
                                      "\n%{http_code}", "https://api.maker.test/api/zorvik/billing/status"}));
  EXPECT_EQ(call.fd3, "Authorization: Bearer " + std::string(kBearer) + "\n");
  EXPECT_EQ(call.stdin_text, "");

  curl.use_program("/nonexistent/curl");
  auto missing = run_model_command("billing_status");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error()["message"].get<std::string>().starts_with("curl spawn: ")) << outcome_text(missing);
}

TEST_F(BillingCommands, AnAddressThatIsNotHttpsIsNotUsed) {
  save_credential();
  test::CurlStub curl;
  for (const char* address : {"http://127.0.0.1:9", "file:///tmp"}) {
    test::ScopedEnv web("ZORVIK_WEB_API_URL", address);
    auto got = run_model_command("billing_status");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error()["kind"], "not_configured") << address;
  }
  test::ScopedEnv unset("ZORVIK_WEB_API_URL", std::nullopt);
  const auto unconfigured = run_model_command("billing_status");
  EXPECT_EQ(unconfigured.error()["kind"], "not_configured");
  EXPECT_EQ(cause_of(unconfigured), "not_configured");
  EXPECT_EQ(curl.calls(), 0);
}

// The service's own words are cut in an error message: a huge error page or error member is
// never carried whole into what the owner and the logs see.
TEST_F(BillingCommands, AServicesLongAnswerIsCutInTheError) {
  save_credential();
  test::WebApiStandIn api;
  const std::string page(100000, 'x');
  const std::string member = R"({"error":")" + page + R"("})";
  for (const auto& [status, body] : {std::pair{502, page}, std::pair{422, member}, std::pair{200, member}}) {
    api.answer(status, body);
    auto refused = run_model_command("billing_set_recharge_threshold", threshold(700));
    ASSERT_FALSE(refused) << status;
    const std::string message = refused.error().value("message", "");
    EXPECT_EQ(refused.error().value("kind", ""), "upstream");
    EXPECT_LT(message.size(), 700u) << status;
    EXPECT_NE(message.find(std::string(model::kAccountAnswerTextChars, 'x')), std::string::npos) << status;
    EXPECT_TRUE(message.ends_with(" bytes in all)")) << message.substr(message.size() - 40);
  }
}

// An account call is an outbound call like any other: while the emergency stop is engaged it is
// refused with the stop's kind, and nothing reaches the service.
TEST_F(BillingCommands, TheEmergencyStopRefusesAccountCalls) {
  save_credential();
  test::WebApiStandIn api;
  foundation::input_halt_engage(nullptr);
  const auto status = run_model_command("billing_status");
  const auto claim = run_model_command("account_web_open");
  foundation::input_halt_release(nullptr);
  for (const auto& refused : {status, claim}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value("kind", ""), "input_halted") << outcome_text(refused);
  }
  EXPECT_EQ(api.connections(), 0);
  EXPECT_TRUE(run_model_command("billing_status").has_value());
}

}  // namespace
}  // namespace zorvik
