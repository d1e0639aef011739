// The model-call log: the budget rule that keeps the last call and phase for the answer, the
// trace a call opens and closes, the labels, and the trim of a long turn's traces.
#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "core/engine/model_call_log.h"

namespace zorvik::engine {
namespace {

using model::ModelRole;

// Builds an answer that check_model_trace accepts when the call was opened for the same role: the
// provider reported it and its model name is not blank. The four token counts all differ, so a
// trace that mixes up two of them fails the closing test.
ModelResponse reported(std::string text, ModelRole role = ModelRole::Brenn) {
  ModelResponse r;
  r.text = std::move(text);
  r.provider_model = "gpt-test";
  r.provider_reported = true;
  r.input_tokens = 11;
  r.output_tokens = 7;
  r.reasoning_tokens = 3;
  r.cached_tokens = 2;
  r.role = role;
  return r;
}

TEST(ModelCallLog, CallBudgetKeepsTheLastCallForTheAnswer) {
  struct Case {
    std::uint16_t max_calls;
    std::vector<std::pair<std::string, bool>> calls;  // purpose, allowed
  };
  // With a limit of 3, plan and reflect use two calls, the second plan is refused because one call
  // is left, respond takes that one, and respond_repair finds none. With a limit of 1 only respond
  // can start, and with 0 not even respond can.
  const std::vector<Case> cases = {
      {0, {{"plan", false}, {"respond", false}}},
      {1, {{"plan", false}, {"checkpoint", false}, {"respond", true}, {"respond_repair", false}}},
      {3, {{"plan", true}, {"reflect", true}, {"plan", false}, {"respond", true}, {"respond_repair", false}}},
      {kNoModelLimit, {{"plan", true}, {"plan", true}, {"plan", true}, {"respond", true}}},
  };
  for (const auto& c : cases) {
    ModelCallLog log;
    std::uint32_t started = 0;
    for (const auto& [purpose, allowed] : c.calls) {
      auto index = begin_model_call(log, purpose, ModelRole::Brenn, kNoModelLimit, c.max_calls);
      ASSERT_EQ(index.has_value(), allowed) << c.max_calls << " " << purpose << " after " << started;
      if (!index) {
        EXPECT_EQ(index.error(), model_call_budget_exhausted());
        EXPECT_EQ(index.error().status, TurnStatus::budget_exhausted);
      } else {
        // The index handed back is the new trace's position in log.traces, so it equals the number
        // of calls started before it.
        EXPECT_EQ(*index, started);
        ++started;
      }
      // A refusal leaves no trace and counts nothing.
      EXPECT_EQ(log.model_calls, started);
      EXPECT_EQ(log.traces.size(), started);
    }
  }
  // With no call limit the count is not limited even past the 16-bit range.
  ModelCallLog many;
  // 70000 is above 65535, the largest value max_calls can hold, so a plain comparison with the
  // limit would refuse this call.
  many.model_calls = 70000;
  EXPECT_TRUE(begin_model_call(many, "plan", ModelRole::Brenn, kNoModelLimit, kNoModelLimit).has_value());
}

TEST(ModelCallLog, PhaseBudgetCountsAcceptedOutputs) {
  ModelCallLog log;
  const std::uint16_t max_phases = 2;
  // The call limit is off throughout this test, so a refusal can come only from the phase limit.
  ASSERT_TRUE(begin_model_call(log, "plan", ModelRole::Brenn, max_phases, kNoModelLimit));
  // A label that does not count never touches the counter.
  ASSERT_TRUE(label_model_call_outcome(log, "invalid_schema_retry", false, max_phases));
  EXPECT_EQ(log.successful_phases, 0);
  ASSERT_TRUE(label_model_call_outcome(log, "accepted", true, max_phases));
  EXPECT_EQ(log.successful_phases, 1);
  EXPECT_EQ(log.traces.back().validation_status, "accepted");

  // One of the two phases is used. The one left is kept for the answer, so plan is refused while
  // respond may start.
  EXPECT_FALSE(begin_model_call(log, "plan", ModelRole::Brenn, max_phases, kNoModelLimit));
  ASSERT_TRUE(begin_model_call(log, "respond", ModelRole::Brenn, max_phases, kNoModelLimit));
  ASSERT_TRUE(label_model_call_outcome(log, "accepted", true, max_phases));
  EXPECT_EQ(log.successful_phases, 2);

  // A counted label past the limit still writes the label, then fails; the counter stays.
  log.traces.back().validation_status = "unvalidated";
  // The label was set back to unvalidated just before, so finding the new label afterwards proves
  // that this failing call wrote it.
  auto over = label_model_call_outcome(log, "invalid_output_terminal", true, max_phases);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error.code, "budget_exhausted");
  EXPECT_EQ(log.traces.back().validation_status, "invalid_output_terminal");
  EXPECT_EQ(log.successful_phases, 2);

  // The label goes on the newest trace. A log without traces has none to label and must give an
  // error.
  ModelCallLog empty;
  auto missing = label_model_call_outcome(empty, "accepted", true, max_phases);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), turn_failure_new("trace_missing", "Model trace is missing."));
}

TEST(ModelCallLog, TraceOpensWithItsCorrelationIdAndCloses) {
  ModelCallLog log;
  for (const auto* purpose : {"plan", "tool_args_repair", "checkpoint"})
    ASSERT_TRUE(begin_model_call(log, purpose, ModelRole::Dovan, kNoModelLimit, kNoModelLimit));
  // Three calls are already open, so this one gets index 3, while the number in its correlation id
  // counts from one and reads 4. The rest of the id is a random (version 4) UUID.
  auto index = begin_model_call(log, "reflect", ModelRole::Quorin, kNoModelLimit, kNoModelLimit);
  ASSERT_EQ(*index, 3u);
  const ModelCallTrace& opened = log.traces[3];
  EXPECT_TRUE(std::regex_match(
      opened.correlation_id,
      std::regex("model-call\\.reflect\\.4\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << opened.correlation_id;
  EXPECT_EQ(opened.phase, "reflect");
  EXPECT_EQ(opened.role, "quorin");
  EXPECT_EQ(opened.outcome_status, "attempted");
  EXPECT_EQ(opened.validation_status, "not_run");
  EXPECT_GT(opened.started_at_ms, 0u);
  EXPECT_EQ(opened.completed_at_ms, 0u);

  ASSERT_TRUE(check_model_trace(log, 3, ModelRole::Quorin, reported("{\"a\":1}", ModelRole::Quorin)));
  const ModelCallTrace& closed = log.traces[3];
  EXPECT_EQ(closed.outcome_status, "response_received");
  EXPECT_EQ(closed.validation_status, "unvalidated");
  EXPECT_EQ(closed.provider_model, "gpt-test");
  EXPECT_EQ(closed.output_sha256, sha256_hex_text("{\"a\":1}"));
  EXPECT_EQ(closed.tokens_in, 11u);
  EXPECT_EQ(closed.tokens_out, 7u);
  EXPECT_EQ(closed.reasoning_tokens, 3u);
  EXPECT_EQ(closed.cached_tokens, 2u);
  // Both times are in milliseconds and a call can open and close within the same one, so equal
  // values are allowed.
  EXPECT_GE(closed.completed_at_ms, closed.started_at_ms);

  // Trace 0 was opened but never got a response, so there is no output to validate and its
  // validation becomes not_applicable.
  mark_model_call_failed(log, 0, "timeout");
  EXPECT_EQ(log.traces[0].outcome_status, "timeout");
  EXPECT_EQ(log.traces[0].validation_status, "not_applicable");
  const auto before = log.traces;
  // Four traces exist, so index 4 is one past the end. Such an index must change nothing, which
  // comparing the whole list confirms.
  mark_model_call_failed(log, 4, "cancelled");
  EXPECT_EQ(log.traces, before);
}

TEST(ModelCallLog, TraceChecksRefuseMissingProvenanceAndAnotherRole) {
  struct Case {
    ModelResponse response;
    std::string code;
    std::string validation;
    std::optional<std::string> provider_model;
  };
  // This response still carries the name gpt-test, yet its trace must end with no provider_model:
  // a name the provider did not report is not recorded. The blank name and the name from the wrong
  // role were reported, so they are kept as received.
  ModelResponse unreported = reported("fine text");
  unreported.provider_reported = false;
  ModelResponse blank = reported("fine text");
  blank.provider_model = "  ";
  const std::vector<Case> cases = {
      {unreported, "model_provenance_missing", "invalid_provenance", std::nullopt},
      {blank, "model_provenance_missing", "invalid_provenance", "  "},
      {reported("fine", ModelRole::Mirel), "model_role_mismatch", "invalid_role", "gpt-test"},
  };
  for (const auto& c : cases) {
    ModelCallLog log;
    ASSERT_TRUE(begin_model_call(log, "plan", ModelRole::Brenn, kNoModelLimit, kNoModelLimit));
    auto checked = check_model_trace(log, 0, ModelRole::Brenn, c.response);
    ASSERT_FALSE(checked) << c.code;
    EXPECT_EQ(checked.error().error.code, c.code);
    EXPECT_EQ(checked.error().status, TurnStatus::failed);
    EXPECT_EQ(log.traces[0].validation_status, c.validation);
    // The outcome says that an answer arrived, even a refused one; the reason for the refusal is
    // in validation_status.
    EXPECT_EQ(log.traces[0].outcome_status, "response_received");
    EXPECT_EQ(log.traces[0].provider_model, c.provider_model);
  }
  ModelCallLog log;
  EXPECT_EQ(check_model_trace(log, 0, ModelRole::Brenn, reported("x")).error().error.code, "trace_missing");
}

TEST(ModelCallLog, TrimKeepsTheFirstFourAndTheNewest512) {
  // 516 is 4 + 512, the largest list left whole; 517 is the first size to lose a trace, the one at
  // index 4.
  for (const std::size_t count : {516u, 517u, 600u}) {
    std::vector<ModelCallTrace> traces(count);
    for (std::size_t i = 0; i < count; ++i) traces[i].correlation_id = std::to_string(i);
    trim_model_call_traces(traces);
    const std::size_t expected = std::min<std::size_t>(count, 516);
    ASSERT_EQ(traces.size(), expected) << count;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(traces[i].correlation_id, std::to_string(i));
    // The rest are the newest, in order.
    for (std::size_t i = 4; i < expected; ++i)
      EXPECT_EQ(traces[i].correlation_id, std::to_string(count - expected + i)) << count << " at " << i;
  }
}

}  // namespace
}  // namespace zorvik::engine
