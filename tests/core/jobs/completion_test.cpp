// The reflection stage with a scripted model: the verdicts and what each leaves of the job, its
// plan and its transcript; the plan edits and their summary; the route and the request record;
// the strict reading of the answer; and failures that leave what was written before them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/jobs/completion.h"
#include "core/jobs/fake_model.h"
#include "core/jobs/job_home.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;
using test::step;

// Drives one reflection over a stored job and compares what it returned with what it left on disk.
// SetUp makes a running job, with_plan gives it a plan at revision 3, and reflect queues the
// model's answer before running the stage on both. The job and plan members are the ones handed to
// the stage, so a test can compare them with the stored copies afterwards. with_plan has to come
// before reflect, because the stage works on the plan member and the revision checks read the
// saved one.
class JobReflection : public JobHome {
 protected:
  test::FakeModel model;
  // Declared after model because members are built in declaration order and the evaluator is
  // constructed from it. Answers queued later on model reach the evaluator through that same
  // object.
  ModelCompletionEvaluator evaluator{model};
  std::vector<std::string> uploads;
  Job job;
  Plan plan;

  void SetUp() override {
    JobHome::SetUp();
    // Comes after the base SetUp, since the job is created in the store with the clock that
    // JobHome provides.
    job = created(JobStatus::running, clock, "write the weekly report");
  }
  void with_plan(std::vector<PlanStep> steps) {
    plan = Plan{"weekly report", GoalKind::produce_artifact, std::move(steps), 3};
    // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper is
    // void. It leaves the helper alone; the calling test goes on with the failure recorded.
    ASSERT_TRUE(save_plan(store, job.id, plan));
  }
  // The answer is queued first because the stage asks the model during the call. The callback
  // records the job id it is given, so uploads shows whether the stage called it and for which
  // job.
  Result<IterationResult> reflect(std::string answer) {
    model.say(std::move(answer));
    return reflect_and_replan(store, job, plan, evaluator,
                              [this](const JobStore&, std::string_view id) { uploads.emplace_back(id); });
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    // A transcript that cannot be read becomes an empty list, so a comparison with the expected
    // kinds fails instead of dereferencing an error.
    const auto events = read_transcript(store, job.id, 100).value_or(std::vector<TranscriptEvent>{});
    for (const auto& event : events) out.emplace_back(transcript_kind_word(event.body));
    return out;
  }
};

TEST(JobEvaluator, TheSystemTextIsTheFixedOneByteForByte) {
  // Size, newline count and ending are checked besides the digest because a digest mismatch alone
  // says nothing about where the text changed. A deliberate edit to the prompt has to update these
  // expectations together.
  const std::string_view text = evaluator_system_text();
  EXPECT_EQ(text.size(), 961u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_TRUE(text.ends_with("\"new_detail\": \"...\" }\n"));
  EXPECT_EQ(sha256_hex_text(text), "6788f0083d5dea50de757d15c3075b67ec6ffd063ec04cd8efaffb514d0a90fb");
}

TEST_F(JobReflection, TheGoalReachedWithEveryStepDoneFinishesTheJob) {
  // One step is done and the other skipped: a skipped step does not hold the job back from
  // finishing.
  with_plan({step("s1", StepStatus::done), step("s2", StepStatus::skipped)});
  // Moves time past the job's creation, so the ts expected below shows that the reflection line is
  // stamped with the current clock and not the creation time.
  clock += 30;
  auto result = reflect(R"({"goal_achieved": true, "notes": "ok"})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (IterationResult{job.id, JobStatus::done, std::nullopt, std::nullopt, true, true, std::nullopt,
                                      job.budget.iterationsRemaining, job.budget.dollarsRemainingCents}));
  const Job stored_job = stored(job);
  EXPECT_EQ(stored_job.status, JobStatus::done);
  EXPECT_EQ(stored_job.summary, "ok");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"user_prompt", "reflection", "done"}));
  EXPECT_EQ(lines(job)[1], R"({"kind":"reflection","plan_revision":3,"goal_achieved":true,"notes":"ok","ts":)" +
                               std::to_string(clock) + R"(,"seq":1})");
  EXPECT_EQ(uploads, std::vector<std::string>{job.id});
  EXPECT_EQ(job_store_load_plan(store, job.id)->revision, 3u);  // no edits: the plan is not written
}

TEST_F(JobReflection, VerdictsThatDoNotFinishTheJob) {
  struct Case {
    std::string name;
    std::vector<PlanStep> steps;
    std::string answer;
    JobStatus status;
    bool goal_achieved;
    std::optional<std::string> paused_reason;
  };
  // An achieved goal finishes nothing while a step is pending or when the plan has no steps at
  // all. The array form is positional: goal_achieved, plan_changes, notes, then
  // user_intervention_needed.
  const std::vector<Case> cases = {
      {"a step still pending",
       {step("s1", StepStatus::done), step("s2")},
       R"({"goal_achieved":true,"notes":"ok"})",
       JobStatus::running,
       true,
       std::nullopt},
      {"no steps", {}, R"({"goal_achieved":true,"notes":"ok"})", JobStatus::running, true, std::nullopt},
      {"the owner is needed",
       {step("s1")},
       R"({"goal_achieved":false,"notes":"which account?","user_intervention_needed":true})",
       JobStatus::waiting_user,
       false,
       "user_intervention_needed"},
      {"the array form", {step("s1")}, R"([false, [], "keep going", false])", JobStatus::running, false, std::nullopt},
      {"a json fence",
       {step("s1")},
       "```json\n{\"goal_achieved\":false,\"notes\":\"n\"}\n```",
       JobStatus::running,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each case keeps the transcript to the two expected kinds; reusing one would
    // pile up reflections from earlier cases.
    job = created(JobStatus::running, clock);
    with_plan(c.steps);
    auto result = reflect(c.answer);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_TRUE(result->did_reflect);
    EXPECT_EQ(result->goal_achieved, c.goal_achieved);
    EXPECT_EQ(result->paused_reason, c.paused_reason);
    EXPECT_EQ(result->step_id, std::nullopt);
    EXPECT_EQ(stored(job).status, c.status);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"user_prompt", "reflection"}));
    if (c.status == JobStatus::waiting_user) {
      // The model's notes become the waiting reason stored on the job, while the returned
      // paused_reason is the fixed word user_intervention_needed.
      EXPECT_EQ(stored(job).waitingReason, "which account?");
    }
  }
  // Checked after the loop because uploads gathers across the cases: none of these verdicts may
  // call the upload callback.
  EXPECT_TRUE(uploads.empty());
}

TEST_F(JobReflection, EditsApplyInOrderRaiseTheRevisionOnceAndAreSummarised) {
  // The four edits below take revision 3 to 4, not to 7, since the revision counts a batch of
  // edits and not the single changes.
  with_plan({step("s1", StepStatus::done), step("s2"), step("s3"), step("s4")});
  auto result = reflect(R"({"goal_achieved":false,"notes":"adjusting","plan_changes":[
      {"kind":"add_step","after":"s3","step":{"id":"s3a","title":"check","detail":"d","status":"pending",
                                              "tool_affinity":["read_files"],"estimated_tokens":600}},
      {"kind":"skip_step","step_id":"s4"},
      {"kind":"update_step_detail","step_id":"s2","new_detail":"sharper"},
      {"kind":"remove_step","step_id":"nope"}]})");
  ASSERT_TRUE(result) << result.error().message;
  auto saved = job_store_load_plan(store, job.id);
  ASSERT_TRUE(saved);
  // The stage edits the caller's plan in place as well as saving it, so both copies must agree.
  EXPECT_EQ(*saved, plan);
  EXPECT_EQ(plan.revision, 4u);
  std::vector<std::string> ids;
  for (const PlanStep& s : plan.steps) ids.push_back(s.id);
  // The new step goes directly after s3, which moves s4 from index 3 to index 4.
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s3a", "s4"}));
  EXPECT_EQ(plan.steps[3], (PlanStep{"s3a", "check", "d", {"read_files"}, StepStatus::pending, 600}));
  EXPECT_EQ(plan.steps[4].status, StepStatus::skipped);
  EXPECT_EQ(plan.steps[1].detail, "sharper");
  const auto events = *read_transcript(store, job.id, 10);
  ASSERT_EQ(events.size(), 3u);
  // The marks are + for add, ~ for skip, @ for a new detail and - for remove, in the order of the
  // answer. The summary lists what was asked for, so nope appears although no step has that id.
  EXPECT_EQ(events[1].body, TranscriptBody(PlanUpdated{4, "+s3a,~s4,@s2,-nope"}));
  // The reflection follows the plan_updated event and carries the new revision, 4, not the one the
  // model was shown.
  EXPECT_EQ(events[2].body, TranscriptBody(Reflection{4, false, "adjusting"}));
}

TEST(JobPlanChanges, IdsAreMatchedExactlyAndEditsOfUnknownIdsDoNothing) {
  // Takes the steps by value and builds a new plan for each call, so no edit carries over to the
  // next expectation. Pairing id with status shows order and skips in one list.
  const auto ids_after = [](std::vector<PlanStep> steps, const PlanChange& change) {
    Plan plan{"g", GoalKind::produce_artifact, std::move(steps), 1};
    apply_plan_change(plan, change);
    std::vector<std::string> out;
    for (const PlanStep& s : plan.steps) out.push_back(s.id + ":" + std::string(step_status_word(s.status)));
    return out;
  };
  const PlanStep added = step("n");
  using V = std::vector<std::string>;
  EXPECT_EQ(ids_after({step("a"), step("b")}, AddStep{added, "b"}), (V{"a:pending", "b:pending", "n:pending"}));
  // An unknown anchor does not lose the new step: it is appended, exactly as with no anchor.
  EXPECT_EQ(ids_after({step("a"), step("b")}, AddStep{added, "zz"}), (V{"a:pending", "b:pending", "n:pending"}));
  EXPECT_EQ(ids_after({step("a"), step("b")}, AddStep{added, std::nullopt}),
            (V{"a:pending", "b:pending", "n:pending"}));
  EXPECT_EQ(ids_after({step("a"), step("b")}, AddStep{added, "a"}), (V{"a:pending", "n:pending", "b:pending"}));
  // Removal and skipping treat duplicate ids differently: RemoveStep drops both steps named a,
  // while SkipStep on the next line marks the first and leaves the second pending.
  EXPECT_EQ(ids_after({step("a"), step("x"), step("a")}, RemoveStep{"a"}), (V{"x:pending"}));
  EXPECT_EQ(ids_after({step("a"), step("x"), step("a")}, SkipStep{"a"}), (V{"a:skipped", "x:pending", "a:pending"}));
  EXPECT_EQ(ids_after({step("a")}, SkipStep{"A"}), (V{"a:pending"}));
}

TEST(JobReflectionAnswer, TheReaderRefusesWhatTheAnswerCannotHold) {
  // Each pair is an answer and a fragment its error must contain. Note that the three-item array
  // is refused for its length, though the object form may leave out user_intervention_needed, and
  // that text after a complete object is refused too.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"goal_achieved":true})", "missing field `notes`"},
      {R"({"notes":"n"})", "missing field `goal_achieved`"},
      {R"({"goal_achieved":true,"notes":"n","notes":"m"})", "duplicate"},
      {R"({"goal_achieved":"yes","notes":"n"})", "goal_achieved"},
      {R"({"goal_achieved":true,"notes":"n","plan_changes":[{"kind":"rename_step","step_id":"s1"}]})",
       "unknown variant `rename_step`"},
      {R"({"goal_achieved":true,"notes":"n","plan_changes":[{"step_id":"s1"}]})", "missing field `kind`"},
      {R"({"goal_achieved":true,"notes":"n","plan_changes":[{"kind":"update_step_detail","step_id":"s1"}]})",
       "missing field `new_detail`"},
      {R"({"goal_achieved":true,"notes":"n","plan_changes":[{"kind":"add_step","step":{"id":"x","title":"t","detail":"d"}}]})",
       "missing field `status`"},
      {R"({"goal_achieved":true,"notes":"n","plan_changes":[{"kind":"add_step","after":3,"step":{"id":"x","title":"t","detail":"d","status":"pending"}}]})",
       "after"},
      {R"([true, [], "n"])", "invalid length"},
      {R"({"goal_achieved":true,"notes":"n"} {})", ""},
  };
  for (const auto& [text, fault] : refused) {
    auto outcome = read_reflection_outcome(text);
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(outcome.error().code, "parse");
    EXPECT_NE(outcome.error().message.find(fault), std::string::npos) << outcome.error().message;
  }
  // The reader is lenient in other places: unknown keys such as extra and note are ignored, a null
  // after means no anchor, and toolAffinity and estimatedTokens are accepted beside the snake_case
  // spellings used earlier.
  auto camel = read_reflection_outcome(
      R"({"goal_achieved":false,"notes":"n","extra":1,"plan_changes":[{"kind":"add_step","after":null,"note":1,)"
      R"("step":{"id":"x","title":"t","detail":"d","status":"done","toolAffinity":["a"],"estimatedTokens":9}}]})");
  ASSERT_TRUE(camel) << camel.error().message;
  EXPECT_EQ(camel->plan_changes[0],
            PlanChange(AddStep{PlanStep{"x", "t", "d", {"a"}, StepStatus::done, 9}, std::nullopt}));
}

TEST_F(JobReflection, TheRouteAndTheRequestFollowThePlanAndTheTail) {
  struct Case {
    std::string name;
    std::size_t steps;
    bool failed_event;
    std::string purpose;
    model::ModelRole role;
    model::ReasoningEffort effort;
  };
  // The boundary lies between three and four steps: three stay on the routine route, four move to
  // the stronger one. A failure in the tail is enough by itself, even with a single step.
  const std::vector<Case> cases = {
      {"three steps", 3, false, "routine_reflection", model::ModelRole::Mirel, model::ReasoningEffort::Low},
      {"four steps", 4, false, "complex_or_failed_reflection", model::ModelRole::Brenn, model::ReasoningEffort::High},
      {"a failure in the tail", 1, true, "complex_or_failed_reflection", model::ModelRole::Brenn,
       model::ReasoningEffort::High},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spaces and newline around the goal are deliberate: the expected prompt keeps them
    // untrimmed.
    job = created(JobStatus::running, clock, "  the owner's words \n");
    std::vector<PlanStep> steps;
    for (std::size_t i = 0; i < c.steps; ++i) steps.push_back(step("s" + std::to_string(i + 1)));
    with_plan(steps);
    ASSERT_TRUE(append_transcript_event(store, job, Action{"s1", "files.read", "p", 1, 2, 3, "seen", std::nullopt}));
    if (c.failed_event) {
      ASSERT_TRUE(append_transcript_event(store, job, Failed{"tool broke"}));
    }
    // The fake model is shared by the cases and keeps its requests, so the count is compared with
    // its earlier value. Exactly one new request also shows that a reflection asks the model once.
    const std::size_t before = model.requests().size();
    ASSERT_TRUE(reflect(R"({"goal_achieved":false,"notes":"n"})"));
    ASSERT_EQ(model.requests().size(), before + 1);
    const model::ModelRequest sent = model.requests().back();
    EXPECT_EQ(sent.purpose, c.purpose);
    EXPECT_EQ(sent.role, c.role);
    EXPECT_EQ(sent.reasoning_effort, c.effort);
    EXPECT_EQ(sent.max_output_tokens, 800u);
    EXPECT_EQ(sent.temperature, 0.1F);
    EXPECT_TRUE(sent.json_object);
    EXPECT_EQ(sent.system, evaluator_system_text());
    std::string expected = "[goal]\n  the owner's words \n\n\n[plan]\n";
    // The prompt spells the status as Pending with a capital, unlike the lowercase pending that
    // step_status_word gives.
    for (const PlanStep& s : plan.steps) expected += "- " + s.id + " (Pending): " + s.title + "\n";
    expected += "\n[transcript_tail]\n";
    const auto tail = read_transcript(store, job.id, 20).value_or(std::vector<TranscriptEvent>{});
    for (const auto& event : tail) {
      // This tail is read after the stage has appended its own reflection, which the model could
      // not have seen. Skipping reflections brings the list back to what the prompt was built
      // from.
      if (std::holds_alternative<Reflection>(event.body)) continue;
      expected += *encode_transcript_event(event) + "\n";
    }
    EXPECT_EQ(sent.user, expected);
  }
}

TEST_F(JobReflection, FailuresReturnAndLeaveWhatWasWrittenBefore) {
  with_plan({step("s1")});
  // A model failure comes back under the code upstream, with the original code moved to the front
  // of the message.
  model.fail_with(Error{"network", "proxy down", true});
  auto upstream = reflect_and_replan(store, job, plan, evaluator, [](const JobStore&, std::string_view) {});
  ASSERT_FALSE(upstream);
  EXPECT_EQ(upstream.error().code, "upstream");
  EXPECT_EQ(upstream.error().message, "network: proxy down");

  // The fence tag is matched by case: the lowercase json fence was stripped in the verdict cases,
  // but this one is left in place and the text fails to parse. The error quotes the whole raw
  // answer.
  const std::string fenced_caps = "```JSON\n{\"goal_achieved\":true,\"notes\":\"n\"}\n```";
  auto unreadable = reflect(fenced_caps);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "parse");
  EXPECT_TRUE(unreadable.error().message.starts_with("response not JSON: ")) << unreadable.error().message;
  EXPECT_TRUE(unreadable.error().message.ends_with("; raw=" + fenced_caps));
  // Covers both failures above: neither added a transcript line, and the stored plan is still at
  // revision 3.
  EXPECT_EQ(kinds(), std::vector<std::string>{"user_prompt"});
  EXPECT_EQ(job_store_load_plan(store, job.id)->revision, 3u);

  // An evaluator whose notes cannot be written: the edited plan and its plan_updated line stay.
  struct UnwritableNotes final : CompletionEvaluator {
    Result<ReflectionOutcome> evaluate(const Job&, const Plan&, const std::vector<TranscriptEvent>&) const override {
      // The byte 0xFF never occurs in valid UTF-8, so encoding the reflection line fails. The skip
      // edit is valid, which gives the stage a plan to save before it reaches that failure.
      return ReflectionOutcome{false, {SkipStep{"s1"}}, "bad \xff notes", false};
    }
  } unwritable;
  auto half = reflect_and_replan(store, job, plan, unwritable, [](const JobStore&, std::string_view) {});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().code, "parse");
  EXPECT_TRUE(half.error().message.starts_with("encode jsonl: ")) << half.error().message;
  // The order of writes shows here: plan, then plan_updated, then reflection. An error from the
  // last one rolls nothing back, so a caller that gets an error may still find the stored plan
  // moved on, here from revision 3 to 4.
  EXPECT_EQ(job_store_load_plan(store, job.id)->revision, 4u);
  EXPECT_EQ(job_store_load_plan(store, job.id)->steps[0].status, StepStatus::skipped);
  const auto on_disk = *read_transcript(store, job.id, 10);
  // The two lines are the prompt and plan_updated; the reflection that could not be encoded left
  // no partial line behind.
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[1].body, TranscriptBody(PlanUpdated{4, "~s1"}));
}

}  // namespace
}  // namespace zorvik::jobs
