// The progress registry: bounded steps and notes, finishing by sequence, the JSON form, and the
// preview helper's character bound.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/catalog.h"
#include "core/engine/turn_progress.h"

namespace zorvik::engine {
namespace {

// Drives a progress record by its turn id and checks what can be read back. The registry tests
// register an id, change the record through the free progress functions, and read it through a
// snapshot held by value, so a new snapshot is needed to see a later change. Checks within a test
// build on the state left by earlier calls, so their order matters. The last two tests use no
// record and check plain text helpers.
const std::string kRedacted(broker::kMaskedArgument);

// Ties the record to the scope of a test: the destructor removes it even when an ASSERT returns
// early, so nothing is left under that id.
struct RegisteredTurn {
  std::string id;
  explicit RegisteredTurn(std::string turn_id) : id(std::move(turn_id)) { register_turn_progress(id); }
  ~RegisteredTurn() { remove_turn_progress(id); }
  // Dereferences the optional unchecked, so it may be called only while the id is registered.
  // After a removal the tests ask session_progress_snapshot directly.
  TurnProgress snapshot() const { return *session_progress_snapshot(id); }
};

TEST(TurnProgressRegistry, TwoHundredAndFirstStepDropsTheOldest) {
  RegisteredTurn turn("t-steps");
  // One step past the cap of 200: sequence 1 is dropped, 2 to 201 remain, and steps_omitted counts
  // the one lost.
  for (std::uint32_t seq = 1; seq <= 201; ++seq)
    progress_add_step(turn.id, seq, 1, "files.read", Json{{"p", seq}}, std::nullopt);
  const TurnProgress p = turn.snapshot();
  ASSERT_EQ(p.steps.size(), 200U);
  EXPECT_EQ(p.steps.front().sequence, 2U);
  EXPECT_EQ(p.steps.back().sequence, 201U);
  EXPECT_EQ(p.steps_omitted, 1U);
}

TEST(TurnProgressRegistry, NotesAreBoundedAndBlankNotesTouchNothing) {
  RegisteredTurn turn("t-notes");
  // 81 notes against a cap of 80, so note 0 goes. The spaces and newline around the text are
  // trimmed before it is stored.
  for (std::uint32_t i = 0; i < 81; ++i) progress_add_note(turn.id, i, "plan", "  note " + std::to_string(i) + "\n");
  TurnProgress p = turn.snapshot();
  ASSERT_EQ(p.notes.size(), 80U);
  EXPECT_EQ(p.notes.front().text, "note 1");
  EXPECT_EQ(p.steps_omitted, 0U);
  const std::uint64_t before = p.updated_at_ms;
  progress_add_note(turn.id, 1, "reflection", " \n\t ");
  p = turn.snapshot();
  EXPECT_EQ(p.notes.size(), 80U);
  EXPECT_EQ(p.updated_at_ms, before);
}

TEST(TurnProgressRegistry, StepPreviewsAndFinishing) {
  RegisteredTurn turn("t-finish");
  progress_add_step(turn.id, 1, 1, "a", Json::object(), std::string_view("  "));
  progress_add_step(turn.id, 2, 1, "b", Json(nullptr), std::string_view(" why not "));
  // Reuses sequence 2 in the next iteration, so steps[1] and steps[2] share a number; the
  // finishing checks below depend on this pair.
  progress_add_step(turn.id, 2, 2, "c", Json{{"apiKey", "k"}, {"path", "/x"}}, std::nullopt);
  TurnProgress p = turn.snapshot();
  EXPECT_FALSE(p.steps[0].args_preview.has_value());
  EXPECT_FALSE(p.steps[0].why.has_value());
  EXPECT_FALSE(p.steps[1].args_preview.has_value());
  EXPECT_EQ(p.steps[1].why, "why not");
  EXPECT_EQ(p.steps[2].args_preview, R"({"apiKey":")" + kRedacted + R"(","path":"/x"})");
  // What a tool's catalogue entry calls secret is masked too, whatever its name says.
  progress_add_step(turn.id, 3, 2, "keyboard.type", Json{{"text", "hunter2"}}, std::nullopt);
  progress_add_step(turn.id, 4, 2, "browser.fillSensitive", Json{{"ref", 3}, {"text", "4111"}}, std::nullopt);
  p = turn.snapshot();
  EXPECT_EQ(p.steps[3].args_preview, R"({"text":")" + kRedacted + R"("})");
  EXPECT_EQ(p.steps[4].args_preview, R"({"ref":3,"text":")" + kRedacted + R"("})");

  // The newer of two steps with one sequence is finished; waiting leaves finishedAtMs null.
  progress_finish_step(turn.id, 2, "awaiting_approval", std::nullopt, std::nullopt, std::string("prop-1"));
  p = turn.snapshot();
  EXPECT_EQ(p.steps[2].status, "awaiting_approval");
  EXPECT_FALSE(p.steps[2].finished_at_ms.has_value());
  EXPECT_EQ(p.steps[2].proposal_id, "prop-1");
  EXPECT_EQ(p.steps[1].status, "running");
  // The step is found by sequence again although it is no longer running. The null proposal id
  // leaves prop-1 in place, and the 601-character error is cut to 600 plus an ellipsis.
  progress_finish_step(turn.id, 2, "completed", std::string("ok"), std::string(601, 'e'), std::nullopt);
  p = turn.snapshot();
  EXPECT_TRUE(p.steps[2].finished_at_ms.has_value());
  EXPECT_EQ(p.steps[2].proposal_id, "prop-1");
  EXPECT_EQ(p.steps[2].output_preview, "ok");
  EXPECT_EQ(p.steps[2].error, std::string(600, 'e') + "…");

  const auto steps_before = p.steps;
  progress_finish_step(turn.id, 99, "failed", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(turn.snapshot().steps, steps_before);
}

TEST(TurnProgressRegistry, CountersPhasesAndReRegistration) {
  RegisteredTurn turn("t-counters");
  progress_begin_iteration(turn.id, 3);
  progress_tool_started(turn.id, 5, "files.read");
  // The counts are passed as totals, not increments: one call with 4 yields 4.
  progress_tool_completed(turn.id, 4);
  progress_set_checkpoints(turn.id, 2);
  // 2^40 does not fit the 32-bit counter and is clamped to the maximum. Plain truncation would
  // keep the low 32 bits, which are 0, and read as nothing written.
  progress_model_activity(turn.id, "writing", std::uint64_t{1} << 40);
  TurnProgress p = turn.snapshot();
  EXPECT_EQ(p.iteration, 3U);
  EXPECT_EQ(p.phase, "executing");
  EXPECT_EQ(p.tool_calls_attempted, 5U);
  EXPECT_EQ(p.tool_calls_executed, 4U);
  EXPECT_EQ(p.last_tool, "files.read");
  EXPECT_EQ(p.last_status, "completed");
  EXPECT_EQ(p.model_written_chars, std::numeric_limits<std::uint32_t>::max());
  progress_model_idle(turn.id);
  progress_awaiting_approval(turn.id);
  p = turn.snapshot();
  EXPECT_FALSE(p.model_state.has_value());
  EXPECT_EQ(p.model_written_chars, 0U);
  EXPECT_EQ(p.phase, "awaiting_approval");

  progress_add_step(turn.id, 1, 1, "x", Json(nullptr), std::nullopt);
  // Registering a live id again starts a fresh record: the step just added, the iteration and the
  // phase are all reset.
  register_turn_progress(turn.id);
  p = turn.snapshot();
  EXPECT_EQ(p.phase, "planning");
  EXPECT_TRUE(p.steps.empty());
  EXPECT_EQ(p.iteration, 0U);

  remove_turn_progress(turn.id);
  progress_begin_iteration(turn.id, 9);  // ignored: no record
  EXPECT_FALSE(session_progress_snapshot(turn.id).has_value());
  EXPECT_FALSE(session_progress_snapshot("never-registered").has_value());
}

TEST(TurnProgressRegistry, JsonFormKeepsDeclaredOrderWithNulls) {
  RegisteredTurn turn("t-json");
  progress_add_step(turn.id, 1, 1, "files.read", Json{{"path", "/a"}}, std::nullopt);
  progress_add_note(turn.id, 1, "plan", plan_note_text({"files.read", "git.status"}));
  const std::string text = json_text(turn_progress_json(turn.snapshot()));
  const std::vector<std::string> keys = {
      "turnId",      "startedAtMs",  "updatedAtMs", "iteration",  "toolCallsAttempted", "toolCallsExecuted",
      "checkpoints", "phase",        "lastTool",    "lastStatus", "modelState",         "modelWrittenChars",
      "steps",       "stepsOmitted", "notes"};
  std::size_t last = 0;
  for (const auto& k : keys) {
    // The quotes and colon match the whole key, so steps does not hit stepsOmitted. Keys repeated
    // inside steps or notes, such as iteration, come later in the text, so the first match is the
    // outer one.
    const auto at = text.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    // last is one past the previous match, which keeps 0 free to mean no match yet. With turnId at
    // 1, last becomes 2 and the next key must lie beyond 1.
    EXPECT_GT(at, last == 0 ? 0 : last - 1) << k;
    last = at + 1;
  }
  EXPECT_NE(text.find(R"("lastTool":null,"lastStatus":null,"modelState":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("why":null,"status":"running")"), std::string::npos);
  EXPECT_NE(text.find(R"("finishedAtMs":null,"outputPreview":null,"error":null,"proposalId":null})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"iteration":1,"kind":"plan","text":"Planned 2 steps: files.read, git.status"})"),
            std::string::npos);
  EXPECT_EQ(plan_note_text({"files.read"}), "Planned 1 step: files.read");
  // The turn result's step lists its members in name order.
  EXPECT_TRUE(json_text(progress_step_result_json(turn.snapshot().steps[0])).starts_with(R"({"argsPreview":)"));
}

TEST(TurnProgress, ReflectionNoteTexts) {
  struct Case {
    ReflectorDecision decision;
    std::optional<std::string> reason;
    std::string note;
  };
  // A reason is trimmed first, and one that is then empty gets the same sentence as a missing one:
  // a space and a tab yield "Stopping."
  const std::vector<Case> cases = {
      {ReflectorDecision::replan, "the folder was empty", "Continuing: the folder was empty"},
      {ReflectorDecision::replan, std::nullopt, "Continuing with another step."},
      {ReflectorDecision::stop, "  nothing left to do\n", "Stopping: nothing left to do"},
      {ReflectorDecision::stop, " \t", "Stopping."},
      {ReflectorDecision::respond, "all files sorted", "Ready to answer: all files sorted"},
      {ReflectorDecision::respond, std::nullopt, "Ready to answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(reflection_note_text({c.decision, c.reason}), c.note) << c.note;
}

TEST(PreviewHelpers, BoundCharsCountsCharacters) {
  EXPECT_EQ(bound_chars(std::string(400, 'a'), 400), std::string(400, 'a'));
  EXPECT_EQ(bound_chars(std::string(401, 'a'), 400), std::string(400, 'a') + "…");
  std::string wide;
  // Each é takes two bytes in UTF-8, so this is 800 bytes but 400 characters and must come back
  // uncut.
  for (int i = 0; i < 400; ++i) wide += "é";
  EXPECT_EQ(bound_chars(wide, 400), wide);
  EXPECT_EQ(bound_chars(wide + "é", 400), wide + "…");
}

}  // namespace
}  // namespace zorvik::engine
