#include "core/model/model_response.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorvik::model {
namespace {

Json parse(const char* text) { return Json::parse(text); }

ModelResult expect_result(const FinalResponseOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<ModelResult>(outcome));
  if (auto* r = std::get_if<ModelResult>(&outcome)) return *r;
  return {};
}

TEST(FinalResponse, AnswerTextSelection) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"output_text":"{\"a\":1}","output":[{"content":[{"text":"other"}]}]})", R"({"a":1})"},
      {R"({"output_text":"   ","output":[{"content":[{"text":"from part"}]}]})", "from part"},
      {R"({"output":[{"content":[{"text":""},{"text":"second"}]}]})", ""},
      {R"({"output":[{"type":"reasoning"},{"content":[{"type":"x"},{"text":7},{"text":"first"},{"text":"more"}]}]})",
       "first"},
      {R"({"output":[{"content":"not an array"},{"content":[{"text":"next item"}]}]})", "next item"},
  };
  for (const auto& [response, text] : rows) {
    auto result = expect_result(
        read_final_response(parse(response), "gpt-5.6-brenn", ModelRole::Brenn, ReasoningEffort::High, 32000, 0));
    EXPECT_EQ(result.text, text) << response;
  }
}

TEST(FinalResponse, ProviderModelAndUsage) {
  auto reported = expect_result(read_final_response(
      parse(R"({"output_text":"x","model":"gpt-5.6-brenn-2026","usage":{"input_tokens":10,"output_tokens":20,
               "output_tokens_details":{"reasoning_tokens":5},"input_tokens_details":{"cached_tokens":3}}})"),
      "gpt-5.6-brenn", ModelRole::Dovan, ReasoningEffort::Medium, 16000, 0));
  EXPECT_EQ(reported.provider_model, "gpt-5.6-brenn-2026");
  EXPECT_TRUE(reported.provider_reported);
  EXPECT_EQ(reported.input_tokens, 10u);
  EXPECT_EQ(reported.output_tokens, 20u);
  EXPECT_EQ(reported.reasoning_tokens, 5u);
  EXPECT_EQ(reported.cached_tokens, 3u);
  EXPECT_EQ(reported.role, ModelRole::Dovan);
  EXPECT_FALSE(reported.truncated);

  auto unreported = expect_result(
      read_final_response(parse(R"({"output_text":"x","model":"   ","usage":{"input_tokens":-4,"output_tokens":2.5,
               "output_tokens_details":{"reasoning_tokens":"7"}}})"),
                          "gpt-5.6-brenn", ModelRole::Brenn, ReasoningEffort::High, 32000, 0));
  EXPECT_EQ(unreported.provider_model, "gpt-5.6-brenn");
  EXPECT_FALSE(unreported.provider_reported);
  EXPECT_EQ(unreported.input_tokens, 0u);
  EXPECT_EQ(unreported.output_tokens, 0u);
  EXPECT_EQ(unreported.reasoning_tokens, 0u);
  EXPECT_EQ(unreported.cached_tokens, 0u);
}

TEST(FinalResponse, OutputCapRetriesOnceThenTruncatesOrFails) {
  const char* incomplete_text =
      R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output_text":"partial"})";
  const char* incomplete_empty =
      R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
          "usage":{"output_tokens_details":{"reasoning_tokens":1234}}})";

  EXPECT_EQ(std::get<RetryWithCap>(
                read_final_response(parse(incomplete_text), "m", ModelRole::Brenn, ReasoningEffort::High, 20096, 0)),
            RetryWithCap{32000});
  EXPECT_EQ(std::get<RetryWithCap>(
                read_final_response(parse(incomplete_empty), "m", ModelRole::Brenn, ReasoningEffort::Low, 1264, 0)),
            RetryWithCap{32000});

  auto second = expect_result(
      read_final_response(parse(incomplete_text), "m", ModelRole::Brenn, ReasoningEffort::High, 32000, 1));
  EXPECT_TRUE(second.truncated);
  EXPECT_EQ(second.text, "partial");

  // Already at the ceiling: no retry even on the first attempt.
  auto at_ceiling =
      expect_result(read_final_response(parse(incomplete_text), "m", ModelRole::Mirel, ReasoningEffort::Low, 4000, 0));
  EXPECT_TRUE(at_ceiling.truncated);

  auto exhausted = std::get<Error>(
      read_final_response(parse(incomplete_empty), "m", ModelRole::Quorin, ReasoningEffort::XHigh, 64000, 0));
  EXPECT_EQ(exhausted, (Error{"parse",
                              "Responses API returned no output text (reasoning consumed the 64000-token "
                              "output budget: 1234 reasoning tokens, effort xhigh)",
                              false}));

  auto no_text = std::get<Error>(read_final_response(parse(R"({"status":"completed","output":[]})"), "m",
                                                     ModelRole::Brenn, ReasoningEffort::High, 32000, 0));
  EXPECT_EQ(no_text, (Error{"parse", "Responses API returned no output text", true}));

  // Another reason for being incomplete is not the output cap.
  auto other_reason = expect_result(read_final_response(
      parse(R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output_text":"t"})"), "m",
      ModelRole::Brenn, ReasoningEffort::High, 20096, 0));
  EXPECT_FALSE(other_reason.truncated);
}

TEST(FinalResponse, ErrorMemberAndTerminalEvent) {
  EXPECT_FALSE(response_error_member(parse(R"({"error":null})")));
  EXPECT_FALSE(response_error_member(parse(R"(["error"])")));
  EXPECT_EQ(response_error_member(parse(R"({"error":{"code":"x"}})")), parse(R"({"code":"x"})"));

  auto missing = terminal_event_response("response.failed", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), model_error_parse("response.failed event without a response object"));
  EXPECT_EQ(*terminal_event_response("response.completed", parse(R"({"id":1})")), parse(R"({"id":1})"));
}

TEST(ProxyErrors, StatusAndBodyMapping) {
  test::ScopedEnv web("ZORVIK_WEB_API_URL", "https://web.example:8443/api?x=1");
  struct Row {
    std::uint16_t status;
    const char* body;  // nullptr: not JSON
    Error expected;
  };
  const Row rows[] = {
      {429,
       nullptr,
       {"spend_cap", "You've hit your usage limit. Manage your plan at https://web.example:8443/account.", false}},
      {400,
       R"({"error":{"code":"spend_cap_exceeded","message":" Cap reached. "}})",
       {"spend_cap", "Cap reached.", false}},
      {402,
       R"({"error":"quillmere_spend_cap_exceeded","message":"openai says no."})",
       {"spend_cap", "openai says no.", false}},
      {400,
       R"({"reason":"daily_cap"})",
       {"spend_cap", "You've hit your usage limit. Manage your plan at https://web.example:8443/account.", false}},
      {403, R"({"message":"  Your key was revoked.  "})", {"auth", "Your key was revoked.", false}},
      {401, nullptr, {"auth", "Model proxy rejected the tenant credentials.", false}},
      {400, R"({"error":{"code":"unauthorized"}})", {"auth", "Model proxy rejected the tenant credentials.", false}},
      {502,
       R"({"error":{"message":"OpenAI upstream failed. Try again shortly."}})",
       {"upstream", "native model proxy returned HTTP 502: Try again shortly.", true}},
      {400,
       R"({"message":"See the Help Center for details."})",
       {"upstream", "native model proxy returned HTTP 400: The model service failed to answer.", false}},
      {408, nullptr, {"upstream", "native model proxy returned HTTP 408", true}},
      {409, R"({"message":"   "})", {"upstream", "native model proxy returned HTTP 409", true}},
      {404, R"({"message":"No route."})", {"upstream", "native model proxy returned HTTP 404: No route.", false}},
      {200, R"({"error":{"code":"monthly_cap","message":"Limit hit."}})", {"upstream", "Limit hit.", false}},
      {200,
       R"({"error":{"code":"server_error"}})",
       {"upstream", "native model proxy returned a structured error", false}},
  };
  for (const auto& row : rows) {
    std::optional<Json> body;
    if (row.body != nullptr) body = parse(row.body);
    EXPECT_EQ(map_proxy_error(row.status, body), row.expected) << row.status << " " << (row.body ? row.body : "");
  }
}

TEST(ProxyErrors, SpendCapMessageWithoutAWebAddress) {
  test::ScopedEnv web("ZORVIK_WEB_API_URL", std::nullopt);
  EXPECT_EQ(map_proxy_error(429, std::nullopt).message,
            "You've hit your usage limit. Manage your plan at your Zorvik Studio account page.");
}

TEST(ProxyErrors, SanitizeDropsSentencesNamingUpstreamDetails) {
  const std::pair<const char*, const char*> rows[] = {
      {"Bad input. Contact the help center.", "Bad input."},
      {"AZURE region down.\nPlease retry later.", "Please retry later."},
      {"Failed for REQ_abc. Retry.", "Retry."},
      {"Request ID 42 failed", "The model service failed to answer."},
      {"ANTHROPIC.", "The model service failed to answer."},
      {"  plain text without stop  ", "plain text without stop"},
      {"See HelpCentre. Ok then", "Ok then"},
      {"", "The model service failed to answer."},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_proxy_message(in), out) << in;
}

TEST(TransportErrors, ClassificationAndCauseText) {
  struct Row {
    Error error;
    Error expected;
  };
  const Row rows[] = {
      {net::transport_error("timeout", "Timeout was reached", {"no response data"}),
       {"timeout", "native response read failed: timed out: Timeout was reached: no response data", false}},
      {net::transport_error("connect_timeout", "Timeout was reached"),
       {"network", "native response read failed: timed out: Timeout was reached", true}},
      {net::transport_error("connect", "Couldn't connect to server", {"Failed to connect to 127.0.0.1 port 9"}),
       {"network",
        "native response read failed: could not connect: Couldn't connect to server: Failed to connect to 127.0.0.1 "
        "port 9",
        true}},
      {net::transport_error("request", "Failed sending data"),
       {"network", "native response read failed: request could not be sent: Failed sending data", true}},
      {net::transport_error("transport", "Failure when receiving data", {"Failure when receiving data", "receiving"}),
       {"network", "native response read failed: transport failure: Failure when receiving data", true}},
  };
  for (const auto& row : rows) EXPECT_EQ(map_transport_error("native response read failed", row.error), row.expected);

  const Error long_error = net::transport_error("transport", std::string(300, 'a'), {std::string(300, 'b')});
  const auto mapped = map_transport_error("native request failed", long_error);
  EXPECT_EQ(mapped.message,
            "native request failed: transport failure: " + std::string(300, 'a') + ": " + std::string(98, 'b'));
}

}  // namespace
}  // namespace zorvik::model
