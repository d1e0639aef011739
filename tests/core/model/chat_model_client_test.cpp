// The chat model client through a recording stand-in for curl: the route and model per role,
// the exact request bodies, the retry at the full cap, and how each kind of answer is read.
#include "core/model/chat_model_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/model/curl_stub.h"
#include "support/test_support.h"

namespace zorvik::model {
namespace {

using test::CurlStub;
using test::ScopedEnv;

constexpr std::string_view kToken = "tenant-token-9";

bool has_argument(const CurlStub::Call& call, std::string_view arg) {
  return std::find(call.argv.begin(), call.argv.end(), arg) != call.argv.end();
}

ModelOutcome run(ModelRequest request) {
  ChatCompletionsClient client{std::string(kToken)};
  auto call = client.call(std::move(request));
  auto outcome = call.wait();
  EXPECT_TRUE(outcome.has_value());
  return outcome ? *outcome : std::unexpected(model_error_parse("no outcome"));
}

ModelRequest request_for(ModelRole role) {
  ModelRequest request;
  request.system = "Plan the steps.";
  request.user = "go";
  request.role = role;
  return request;
}

class ChatClient : public ::testing::Test {
 protected:
  ScopedEnv proxy_{"ZORVIK_MODEL_PROXY_URL", "https://proxy.test/v1"};
  ScopedEnv kelvar_{"ZORVIK_KELVAR_MODELS_ENABLED", std::nullopt};
  ScopedEnv meta_{"ZORVIK_META_MODEL", std::nullopt};
};

TEST_F(ChatClient, KelvarModelsTurnedOffSendBrennToChatCompletions) {
  ScopedEnv off("ZORVIK_KELVAR_MODELS_ENABLED", "FALSE");
  CurlStub stub;
  stub.reply(R"({"choices":[{"message":{"content":"{\"a\":1}"},"finish_reason":"length"}],)"
             R"("model":"gpt-5.6-brenn-2026","usage":{"prompt_tokens":12,"completion_tokens":5,)"
             R"("prompt_tokens_details":{"cached_tokens":3}}})");
  auto request = request_for(ModelRole::Brenn);
  request.max_output_tokens = 500;
  request.temperature = 0.2f;
  request.json_object = true;
  request.context_hash = "ctx-1";

  auto outcome = run(request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(stub.calls(), 1);
  const auto call = stub.call(1);
  EXPECT_EQ(call.stdin_text,
            R"({"max_tokens":500,"messages":[{"content":"Plan the steps.","role":"system"},)"
            R"({"content":"go","role":"user"}],"model":"gpt-5.6-brenn","response_format":{"type":"json_object"},)"
            R"("temperature":0.2})");
  EXPECT_EQ(call.argv.back(), "https://proxy.test/v1/chat/completions");
  // The role header goes with it still.
  EXPECT_TRUE(has_argument(call, "X-Zorvik-Model-Role: brenn"));
  EXPECT_TRUE(has_argument(call, "X-Zorvik-Context-Hash: ctx-1"));
  EXPECT_TRUE(has_argument(call, "X-Zorvik-Surface: control"));
  for (const auto& arg : call.argv) EXPECT_EQ(arg.find(kToken), std::string::npos) << arg;
  EXPECT_EQ(call.fd3, "Authorization: Bearer " + std::string(kToken) + "\n");

  ModelResult expected;
  expected.text = R"({"a":1})";
  expected.provider_model = "gpt-5.6-brenn-2026";
  expected.provider_reported = true;
  expected.input_tokens = 12;
  expected.output_tokens = 5;
  expected.cached_tokens = 3;
  expected.truncated = true;
  expected.role = ModelRole::Brenn;
  EXPECT_EQ(*outcome, expected);
}

// curl's time limit is the caller's deadline, not a fixed minute that would cut a long phase.
// The seconds left shrink while the call is prepared, so a finite deadline is checked against the
// range between the seconds left before the call and after it, each rounded up.
TEST_F(ChatClient, CurlsTimeLimitIsTheCallersDeadline) {
  using namespace std::chrono;
  struct Row {
    std::optional<milliseconds> left;
    std::int64_t fewest;  // only for a deadline already passed or none
  };
  const Row rows[] = {
      {seconds(600), 0},
      {milliseconds(90'200), 0},
      {seconds(-5), 1},  // already passed: curl still fails on its own
      {std::nullopt, 60},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left ? std::to_string(row.left->count()) + " ms" : "no deadline");
    CurlStub stub;
    stub.reply("{}");
    auto request = request_for(ModelRole::Other);
    const auto before = platform::Clock::now();
    if (row.left) request.deadline = before + *row.left;
    (void)run(request);
    const auto elapsed = platform::Clock::now() - before;
    ASSERT_GE(stub.calls(), 1);
    const auto argv = stub.call(1).argv;
    const auto at = std::find(argv.begin(), argv.end(), "--max-time");
    ASSERT_NE(at, argv.end());
    ASSERT_NE(std::next(at), argv.end());
    const auto given = std::stoll(*std::next(at));
    if (!row.left || *row.left <= milliseconds(0)) {
      EXPECT_EQ(given, row.fewest);
      continue;
    }
    EXPECT_LE(given, ceil<seconds>(*row.left).count());
    EXPECT_GE(given, std::max<std::int64_t>(ceil<seconds>(*row.left - elapsed).count(), 1));
  }
}

TEST_F(ChatClient, RouteFollowsTheRoleAndTheSwitch) {
  struct Row {
    std::optional<std::string> kelvar;
    ModelRole role;
    const char* path;
  };
  const Row rows[] = {
      {std::nullopt, ModelRole::Mirel, "/v1/responses"},
      {std::nullopt, ModelRole::Quorin, "/v1/responses"},
      {"false", ModelRole::Dovan, "/v1/chat/completions"},
      {"FaLsE", ModelRole::Quorin, "/v1/chat/completions"},
      // Only the word itself turns them off.
      {"0", ModelRole::Brenn, "/v1/responses"},
      {" false", ModelRole::Brenn, "/v1/responses"},
      {"true", ModelRole::Other, "/v1/chat/completions"},
      {std::nullopt, ModelRole::Other, "/v1/chat/completions"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kelvar.value_or("(unset)") + " " + std::string(row.path));
    ScopedEnv kelvar("ZORVIK_KELVAR_MODELS_ENABLED", row.kelvar);
    CurlStub stub;
    // Readable on both routes.
    stub.reply(R"({"output_text":"{}"})");
    auto outcome = run(request_for(row.role));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(stub.call(1).argv.back(), "https://proxy.test" + std::string(row.path));
  }
}

TEST_F(ChatClient, AuxiliaryModelIsTheConfiguredOneAndSendsNoRoleHeader) {
  struct Row {
    std::optional<std::string> meta;
    std::string model;
  };
  const Row rows[] = {
      {std::nullopt, "gpt-4o-mini"},
      {"", ""},  // set but empty is sent as it is
      {"openai/small", "openai/small"},
      {"\xFF", "gpt-4o-mini"},  // not valid Unicode
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    ScopedEnv meta("ZORVIK_META_MODEL", row.meta);
    CurlStub stub;
    stub.reply("{}");
    auto request = request_for(ModelRole::Other);
    request.temperature = std::numeric_limits<float>::quiet_NaN();
    auto outcome = run(request);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // An empty answer names the model that was sent, as not reported by the proxy.
    EXPECT_EQ(outcome->text, "");
    EXPECT_EQ(outcome->provider_model, row.model);
    EXPECT_FALSE(outcome->provider_reported);
    EXPECT_EQ(outcome->role, ModelRole::Other);

    const auto call = stub.call(1);
    EXPECT_EQ(call.stdin_text, R"({"messages":[{"content":"Plan the steps.","role":"system"},)"
                               R"({"content":"go","role":"user"}],"model":)" +
                                   json_quote(row.model) + R"(,"temperature":null})");
    for (const auto& arg : call.argv) EXPECT_FALSE(arg.starts_with("X-Zorvik-Model-Role")) << arg;
  }
}

TEST_F(ChatClient, ResponsesRouteAsksOnceMoreWithTheRolesFullCap) {
  CurlStub stub;
  stub.reply(1, R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                R"("usage":{"output_tokens":5096,"output_tokens_details":{"reasoning_tokens":5096}}})");
  stub.reply(2, R"({"status":"completed","model":"gpt-5.6-brenn-2026","output_text":"{\"done\":true}",)"
                R"("usage":{"input_tokens":40,"output_tokens":9,"input_tokens_details":{"cached_tokens":8},)"
                R"("output_tokens_details":{"reasoning_tokens":4}}})");
  auto request = request_for(ModelRole::Brenn);
  request.max_output_tokens = 1000;
  request.temperature = 0.7f;   // not used on this route
  request.json_object = false;  // the JSON format is asked for anyway

  auto outcome = run(request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(stub.calls(), 2);
  const std::string body_head = R"({"input":[{"content":"Plan the steps.\n\nReturn a JSON object.","role":"system"},)"
                                R"({"content":"go","role":"user"}],"max_output_tokens":)";
  const std::string body_tail =
      R"(,"model":"gpt-5.6-brenn","reasoning":{"effort":"high"},"store":false,"text":{"format":{"type":"json_object"}}})";
  EXPECT_EQ(stub.call(1).stdin_text, body_head + "5096" + body_tail);
  EXPECT_EQ(stub.call(2).stdin_text, body_head + "32000" + body_tail);
  EXPECT_EQ(stub.call(2).argv.back(), "https://proxy.test/v1/responses");

  EXPECT_EQ(outcome->text, R"({"done":true})");
  EXPECT_EQ(outcome->provider_model, "gpt-5.6-brenn-2026");
  EXPECT_EQ(outcome->input_tokens, 40u);
  EXPECT_EQ(outcome->output_tokens, 9u);
  EXPECT_EQ(outcome->cached_tokens, 8u);
  EXPECT_EQ(outcome->reasoning_tokens, 4u);
  EXPECT_FALSE(outcome->truncated);
}

TEST_F(ChatClient, SystemTextMentioningJsonIsSentUnchangedWithTheRequestedEffort) {
  CurlStub stub;
  stub.reply(R"({"output_text":"{}"})");
  auto request = request_for(ModelRole::Quorin);
  request.system = "Answer in Json.";
  request.reasoning_effort = ReasoningEffort::Low;
  ASSERT_TRUE(run(request));
  EXPECT_EQ(stub.call(1).stdin_text,
            R"({"input":[{"content":"Answer in Json.","role":"system"},{"content":"go","role":"user"}],)"
            R"("max_output_tokens":64000,"model":"gpt-6-quorin","reasoning":{"effort":"low"},"store":false,)"
            R"("text":{"format":{"type":"json_object"}}})");
}

TEST_F(ChatClient, HowEachAnswerIsRead) {
  struct Row {
    const char* name;
    ModelRole role;  // Other: the chat route; Brenn: the Responses route
    std::string reply;
    std::optional<std::string> text;  // success with this text
    std::optional<Error> error;       // or exactly this error
    std::string error_prefix = {};    // or an error of this code and prefix
  };
  const Row rows[] = {
      {"chat null error", ModelRole::Other, R"({"error":null})", std::nullopt, model_error_upstream("null")},
      {"chat error object", ModelRole::Other, R"({"error":{"code":"x","message":"no"}})", std::nullopt,
       model_error_upstream(R"({"code":"x","message":"no"})")},
      {"chat null content", ModelRole::Other, R"({"choices":[{"message":{"content":null}}]})", "", std::nullopt},
      {"chat array content", ModelRole::Other, R"({"choices":[{"message":{"content":["a"]}}]})", "", std::nullopt},
      {"chat not an object", ModelRole::Other, "[1,2]", "", std::nullopt},
      {"chat not json", ModelRole::Other, "oops", std::nullopt, std::nullopt, "response not JSON: "},
      {"responses null error", ModelRole::Brenn, R"({"error":null,"output_text":"t"})", "t", std::nullopt},
      {"responses error", ModelRole::Brenn, R"({"error":{"message":"m"}})", std::nullopt,
       model_error_upstream(R"({"message":"m"})")},
      {"responses not json", ModelRole::Brenn, "nope", std::nullopt, std::nullopt, "Responses output not JSON: "},
      {"responses without text", ModelRole::Brenn, R"({"status":"completed"})", std::nullopt,
       Error{"parse", "Responses API returned no output text", true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CurlStub stub;
    stub.reply(row.reply);
    auto outcome = run(request_for(row.role));
    ASSERT_EQ(stub.calls(), 1);
    if (row.text) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->text, *row.text);
    } else if (row.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *row.error);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, "parse");
      EXPECT_FALSE(outcome.error().retryable);
      EXPECT_TRUE(outcome.error().message.starts_with(row.error_prefix)) << outcome.error().message;
      EXPECT_TRUE(outcome.error().message.ends_with("; raw=" + row.reply)) << outcome.error().message;
    }
  }
}

TEST_F(ChatClient, TransportFailureIsTheCallsErrorAndIsNotRetried) {
  CurlStub stub;
  stub.script("echo 'curl: (7) Failed to connect' >&2; exit 7");
  auto outcome = run(request_for(ModelRole::Brenn));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (Error{"network", "curl exit 7: curl: (7) Failed to connect", true}));
  EXPECT_EQ(stub.calls(), 1);
}

TEST_F(ChatClient, WithoutAnHttpsProxyAddressNothingStarts) {
  for (std::optional<std::string> address :
       {std::optional<std::string>(), std::optional<std::string>("http://proxy.test/v1")}) {
    SCOPED_TRACE(address.value_or("(unset)"));
    ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", address);
    CurlStub stub;
    auto outcome = run(request_for(ModelRole::Other));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("model proxy"), std::string::npos) << outcome.error().message;
    EXPECT_EQ(stub.calls(), 0);
  }
}

}  // namespace
}  // namespace zorvik::model
