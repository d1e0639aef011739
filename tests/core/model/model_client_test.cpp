#include "core/model/model_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "core/model/account_client.h"
#include "core/model/proxy_request.h"
#include "support/test_support.h"

namespace zorvik::model {
namespace {

using namespace std::chrono_literals;

TEST(ModelRoles, TablesAndWireIds) {
  struct Row {
    ModelRole role;
    const char* text;
    const char* display;
    const char* wire;
    std::uint32_t ceiling;
    ReasoningEffort effort;
  };
  const Row rows[] = {
      {ModelRole::Mirel, "mirel", "Mirel", "gpt-5.6-mirel", 4000, ReasoningEffort::Low},
      {ModelRole::Dovan, "dovan", "Dovan", "gpt-5.6-dovan", 16000, ReasoningEffort::Medium},
      {ModelRole::Brenn, "brenn", "Brenn", "gpt-5.6-brenn", 32000, ReasoningEffort::High},
      {ModelRole::Quorin, "quorin", "Quorin", "gpt-6-quorin", 64000, ReasoningEffort::XHigh},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(role_text_name(row.role), row.text);
    EXPECT_EQ(role_display_name(row.role), row.display);
    EXPECT_EQ(role_official_model_id(row.role), std::string("openai/") + row.wire);
    EXPECT_EQ(role_output_ceiling(row.role), row.ceiling);
    EXPECT_EQ(role_default_effort(row.role), row.effort);
    ModelRequest request;
    request.role = row.role;
    EXPECT_EQ(wire_model_id(request), row.wire);
  }
  EXPECT_FALSE(role_text_name(ModelRole::Other));
  EXPECT_FALSE(role_output_ceiling(ModelRole::Other));
  EXPECT_FALSE(role_default_effort(ModelRole::Other));
}

TEST(ModelRoles, ExplicitModelAndAuxiliaryModelAreSentUnchanged) {
  ModelRequest request;
  request.role = ModelRole::Quorin;
  request.model = "openai/custom";
  EXPECT_EQ(wire_model_id(request), "openai/custom");

  ModelRequest other;
  other.role = ModelRole::Other;
  {
    test::ScopedEnv unset("ZORVIK_META_MODEL", std::nullopt);
    EXPECT_EQ(wire_model_id(other), "gpt-4o-mini");
  }
  test::ScopedEnv meta("ZORVIK_META_MODEL", " openai/small ");
  EXPECT_EQ(wire_model_id(other), " openai/small ");
}

TEST(OutputTokenCap, RoleEffortAndBudget) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    ModelRole role;
    ReasoningEffort effort;
    std::optional<std::uint32_t> budget;
    std::uint32_t cap;
  };
  const Row rows[] = {
      {ModelRole::Brenn, ReasoningEffort::High, 16000, 20096},
      {ModelRole::Brenn, ReasoningEffort::Low, 240, 1264},
      {ModelRole::Mirel, ReasoningEffort::Low, 16000, 4000},
      {ModelRole::Quorin, ReasoningEffort::Max, 60000, 64000},
      {ModelRole::Dovan, ReasoningEffort::Medium, std::nullopt, 16000},
      {ModelRole::Quorin, ReasoningEffort::XHigh, kMax, 64000},
      {ModelRole::Dovan, ReasoningEffort::Max, 0, 16000},
      {ModelRole::Mirel, ReasoningEffort::Medium, 0, 2048},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.role) * 10 + static_cast<int>(row.effort));
    EXPECT_EQ(output_token_cap(row.role, row.effort, row.budget), row.cap);
  }
}

TEST(EnsureJsonInstruction, AppendsTheSentenceUnlessJsonIsMentioned) {
  const std::pair<const char*, const char*> rows[] = {
      {"Answer as JSON.", "Answer as JSON."},
      {"reply in json please", "reply in json please"},
      {"xJsOnx", "xJsOnx"},
      {"jjSON", "jjSON"},
      {"ends in jso", "ends in jso\n\nReturn a JSON object."},
      {"Answer as JS0N.", "Answer as JS0N.\n\nReturn a JSON object."},
      {"", "\n\nReturn a JSON object."},
      {"Plan the steps.", "Plan the steps.\n\nReturn a JSON object."},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ensure_json_instruction(in), out) << in;
}

// The addresses of the model proxy and the web API follow the configured base from one call to
// the next: what an earlier base gave, or passed, is never answered for another.
TEST(ServiceAddresses, FollowTheConfiguredBaseFromCallToCall) {
  test::ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", "https://a.example/v1/");
  EXPECT_EQ(model_proxy_url("/responses").value(), "https://a.example/v1/responses");
  EXPECT_EQ(model_proxy_url("/responses").value(), "https://a.example/v1/responses");
  EXPECT_EQ(model_proxy_url("/embeddings").value(), "https://a.example/v1/embeddings");
  {
    test::ScopedEnv other("ZORVIK_MODEL_PROXY_URL", "https://b.example");
    EXPECT_EQ(model_proxy_url("/responses").value(), "https://b.example/responses");
  }
  {
    test::ScopedEnv plain("ZORVIK_MODEL_PROXY_URL", "http://a.example/v1/");
    EXPECT_FALSE(model_proxy_url("/responses").has_value());
  }
  EXPECT_EQ(model_proxy_url("/responses").value(), "https://a.example/v1/responses");

  test::ScopedEnv web("ZORVIK_WEB_API_URL", "https://web.example/api/");
  EXPECT_EQ(web_api_url("/billing").value(), "https://web.example/api/billing");
  {
    test::ScopedEnv plain("ZORVIK_WEB_API_URL", "http://web.example/api/");
    auto refused = web_api_url("/billing");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "not_configured");
  }
  EXPECT_EQ(web_api_url("/billing").value(), "https://web.example/api/billing");
}

TEST(QuorinRouting, OffOnlyForZeroOrFalse) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"0", false}, {"false", false}, {"FALSE", false}, {"FaLsE", false}, {" false", true},
      {"false ", true},     {"no", true}, {"1", true},      {"", true},       {"\xff", true},
  };
  for (const auto& [value, enabled] : rows) {
    test::ScopedEnv env("ZORVIK_QUORIN_ROUTING", value);
    EXPECT_EQ(quorin_routing_enabled(), enabled) << value.value_or("<unset>");
  }
}

TEST(ModelCall, NothingRunsBeforeTheFirstWait) {
  std::atomic<int> runs{0};
  {
    ModelCall never([&](std::stop_token) -> ModelOutcome {
      ++runs;
      return std::unexpected(model_error_parse("x"));
    });
  }
  EXPECT_EQ(runs.load(), 0);

  ModelCall call([&](std::stop_token) -> ModelOutcome {
    ++runs;
    ModelResult result;
    result.text = "done";
    return result;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
  auto outcome = call.wait();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->text, "done");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(call.finished());
}

TEST(ModelCall, DeadlineLeavesTheCallRunningAndStopCancelsIt) {
  std::atomic<bool> release{false};
  ModelCall call([&](std::stop_token stop) -> ModelOutcome {
    while (!release && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    if (stop.stop_requested()) return std::unexpected(model_error_network("stopped"));
    ModelResult result;
    result.text = "late";
    return result;
  });
  EXPECT_FALSE(call.wait({}, std::chrono::steady_clock::now() + 30ms));
  EXPECT_FALSE(call.finished());
  release = true;
  auto outcome = call.wait();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->text, "late");

  ModelCall stoppable([&](std::stop_token stop) -> ModelOutcome {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return std::unexpected(model_error_network("stopped"));
  });
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    source.request_stop();
  });
  // A stopped call reports nothing, then or later.
  EXPECT_FALSE(stoppable.wait(source.get_token()));
  stopper.join();
  EXPECT_FALSE(stoppable.wait());
}

TEST(ModelCall, DroppingARunningCallStopsItsWorkBeforeReturning) {
  std::atomic<bool> body_ended{false};
  {
    ModelCall call([&](std::stop_token stop) -> ModelOutcome {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      body_ended = true;
      return std::unexpected(model_error_network("stopped"));
    });
    EXPECT_FALSE(call.wait({}, std::chrono::steady_clock::now() + 20ms));
  }
  EXPECT_TRUE(body_ended.load());
}

}  // namespace
}  // namespace zorvik::model
