// The job driver with a scripted step executor and evaluator: every way an iteration ends, what
// each leaves of the job, its plan and its transcript; the drive loop's bound; the budget that
// ends a job the evaluator never gives a step; one driver per job; the owner's pause or cancel
// that arrives while a step runs; and the planning of a job that was never planned, through the
// model planner over a scripted model, its failures and the jobs it leaves alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/driver.h"
#include "core/jobs/fake_model.h"
#include "core/jobs/job_home.h"
#include "core/jobs/settle.h"

namespace zorvik::jobs {
namespace {

using test::FakeModel;
using test::JobHome;
using test::step;
using Clock = std::chrono::steady_clock;

// The whole token charge goes into the first of the two token counts; the second count and the
// cost stay 0. A test that needs those builds its StepOutcome by hand.
StepOutcome outcome_of(const std::string& step_id, std::string output, bool success = true,
                       std::optional<std::string> error = std::nullopt, std::uint64_t tokens = 0) {
  return StepOutcome{step_id, "model_only", "Step " + step_id, std::move(output), std::move(error), tokens, 0,
                     0,       success};
}

// Answers from a script in order; a call beyond it fails the test. `during` runs inside the step,
// while the driver waits for it.
class ScriptedExecutor final : public StepExecutor {
 public:
  // Set this before the driver starts. It may block, move the fake clock or change the stored job,
  // which is how the tests make something happen in the middle of a step.
  std::function<void(const PlanStep&)> during;
  void answer(Result<StepOutcome> next) { script_.push_back(std::move(next)); }
  Result<StepOutcome> run_step(const Job&, const PlanStep& s) const override {
    {
      std::lock_guard lock(mutex_);
      // The id is noted before the answer is chosen, so ran() lists attempts, including steps that
      // go on to fail or return an error.
      ran_.push_back(s.id);
    }
    // Called with mutex_ released. A callback that blocks would otherwise hold up a second
    // run_step on this mutex, and the test with two drivers could pass without the driver's own
    // lock doing anything.
    if (during) during(s);
    std::lock_guard lock(mutex_);
    // With the script empty the step succeeds with text such as "did s1" and no charge, which is
    // what tests that queue no answers run on.
    if (script_.empty()) return outcome_of(s.id, "did " + s.id);
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  mutable std::mutex mutex_;
  // Mutable because run_step is const in the interface, yet each scripted answer has to be used up
  // once.
  mutable std::deque<Result<StepOutcome>> script_;
  mutable std::vector<std::string> ran_;
};

// Answers "not achieved, no changes" unless told otherwise; counts its calls.
class ScriptedEvaluator final : public CompletionEvaluator {
 public:
  void answer(ReflectionOutcome next) { script_.push_back(std::move(next)); }
  Result<ReflectionOutcome> evaluate(const Job&, const Plan&, const std::vector<TranscriptEvent>&) const override {
    ++calls;
    // The default neither ends the job nor changes the plan, so a test that scripts no evaluation
    // keeps going until its steps, its budget or the turn bound stop it.
    if (script_.empty()) return ReflectionOutcome{false, {}, "keep going", false};
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  mutable std::atomic<int> calls{0};

 private:
  mutable std::deque<ReflectionOutcome> script_;
};

// Runs the real driver on a stored job with a scripted executor and evaluator, a hand-moved clock
// and an upload hook that just notes the job's id. The hooks read the fixture's members at the
// time of the call, so a test can change halted or per_read between iterations.
class JobDriver : public JobHome {
 protected:
  ScriptedExecutor executor;
  ScriptedEvaluator evaluator;
  bool halted = false;
  // A fixed starting point: time passes only through per_read and through steps that add to mono
  // themselves, so the charged seconds can be checked exactly.
  Clock::time_point mono = Clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds per_read{0};  // how far the monotonic clock moves at each reading
  std::vector<std::string> uploads;
  DriverHooks hooks{
      .halted = [this] { return halted; },
      .now =
          [this] {
            // The step is added before the value is returned, so the first reading is already one
            // per_read later than the start.
            mono += per_read;
            return mono;
          },
      .start_upload = [this](const JobStore&, std::string_view id) { uploads.emplace_back(id); },
  };
  Job job;

  void SetUp() override {
    // The base has to run first, since created() below needs the store it prepares.
    JobHome::SetUp();
    job = created(JobStatus::running, clock);
  }
  void with_plan(std::vector<PlanStep> steps) {
    ASSERT_TRUE(save_plan(store, job.id, Plan{"summary", GoalKind::produce_artifact, std::move(steps), 1}));
  }
  // Changes the record on disk from a freshly loaded copy, because the store refuses to save an
  // outdated one. The fixture's job keeps the values it was created with, and the tests use it as
  // the "before" side when they check what was charged.
  void rewrite(const std::function<void(Job&)>& change) {
    Job j = stored(job);
    change(j);
    ASSERT_TRUE(job_store_save(store, j));
  }
  Result<IterationResult> iterate() { return run_job_iteration(store, job.id, executor, evaluator, hooks); }
  // An unreadable plan comes back as an empty Plan instead of failing, so the case that spoils
  // plan.json can still reach its check. A check that indexes steps needs a readable plan.
  Plan plan() const { return job_store_load_plan(store, job.id).value_or(Plan{}); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : read_transcript(store, job.id, 1000).value_or(std::vector<TranscriptEvent>{}))
      out.emplace_back(transcript_kind_word(e.body));
    return out;
  }
  std::vector<TranscriptEvent> events() const {
    return read_transcript(store, job.id, 1000).value_or(std::vector<TranscriptEvent>{});
  }
};

TEST(JobDriverText, TruncationCountsCharactersAndEndsInAnEllipsis) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // The limit includes the ellipsis: four characters with a limit of 3 become two characters and
  // the mark, while exactly three are left whole.
  EXPECT_EQ(truncate_chars("abcd", 3), "ab\u2026");
  // Each of these characters takes two bytes, so counting bytes would give a different cut.
  EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");  // not cut inside a character
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_TRUE(is_transient_step_error("timeout"));
  // Error codes are matched with regard to case; an iteration case below shows the effect on a
  // step.
  EXPECT_FALSE(is_transient_step_error("Timeout"));
  // No value means 25 turns, and a given one is held between 1 and 200.
  EXPECT_EQ(drive_turn_bound(std::nullopt), 25u);
  EXPECT_EQ(drive_turn_bound(0), 1u);
  EXPECT_EQ(drive_turn_bound(7), 7u);
  EXPECT_EQ(drive_turn_bound(1000), 200u);
}

TEST_F(JobDriver, EndedJobsAreLeftUntouched) {
  for (JobStatus status : {JobStatus::done, JobStatus::cancelled}) {
    SCOPED_TRACE(std::string(job_status_word(status)));
    // The same job is used twice: the second pass turns the stored done into cancelled, so the
    // snapshots are taken after this change.
    rewrite([&](Job& j) { j.status = status; });
    const std::string state = file(job, "state.json");
    const std::string transcript = file(job, "transcript.jsonl");
    auto result = iterate();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->paused_reason, "already_terminal");
    // Both statuses give the same stop word; goal_achieved is what tells a finished job from a
    // cancelled one.
    EXPECT_EQ(result->goal_achieved, status == JobStatus::done);
    EXPECT_EQ(file(job, "state.json"), state);
    EXPECT_EQ(file(job, "transcript.jsonl"), transcript);
    EXPECT_TRUE(executor.ran().empty());
  }
}

// One iteration from a prepared job and plan: the stop word, the status it leaves and what it
// wrote.
TEST_F(JobDriver, EachWayAnIterationEnds) {
  // A null prepare leaves the new job as it is, and a null check adds nothing to the common
  // assertions. No steps means that plan.json is made unreadable. No paused_reason means that the
  // iteration ended normally and the job may go on.
  struct Case {
    std::string name;
    std::function<void(Job&)> prepare;
    std::vector<PlanStep> steps;
    std::vector<Result<StepOutcome>> outcomes;
    std::optional<std::string> paused_reason;
    JobStatus status;
    std::function<void(const IterationResult&, const Job&, const Plan&, const std::vector<std::string>&)> check;
  };
  const std::string s4000(4000, 'a');
  const std::string s4001 = s4000 + "b";
  const std::vector<Case> cases = {
      {"the stop on a job waiting for the owner",
       [&](Job& j) {
         // The job is already waiting when the stop is set. The expected result is global_halt and
         // not not_running, so the stop is looked at before the job's status.
         j.status = JobStatus::waiting_user;
         halted = true;
       },
       {step("s1")},
       {},
       "global_halt",
       JobStatus::paused,
       [](const IterationResult&, const Job& j, const Plan& p, const auto&) {
         EXPECT_EQ(j.waitingReason, "Paused by the global Quillmere emergency stop.");
         EXPECT_EQ(p.steps[0].status, StepStatus::pending);
       }},
      {"a paused job",
       [](Job& j) { j.status = JobStatus::paused; },
       {step("s1")},
       {},
       "not_running",
       JobStatus::paused,
       nullptr},
      {"no wall clock left, before the plan is read",
       [](Job& j) { j.budget.wallClockRemainingSecs = 0; },
       {},  // the plan is made unreadable below
       {},
       "budget_exhausted",
       JobStatus::failed,
       [](const IterationResult&, const Job& j, const Plan&, const auto& kinds) {
         // plan.json holds no valid plan here, so a driver that read it before looking at the
         // budget would return an error and fail the common ASSERT_TRUE.
         EXPECT_EQ(j.failureReason, "budget_exhausted");
         EXPECT_EQ(kinds.back(), "failed");
       }},
      {"a step without a tool when the model itself needs approval",
       [](Job& j) { j.safetyEnvelope.alwaysAsk = {"model_only"}; },
       {step("s1")},
       {},
       "awaiting_approval",
       JobStatus::waiting_user,
       [](const IterationResult&, const Job& j, const Plan& p, const auto& kinds) {
         // A step that names no tool is checked for approval under the word model_only, so listing
         // that word in alwaysAsk gates it as well.
         EXPECT_EQ(j.waitingReason, "Approval needed: this step wants to use `model_only`. Review and grant or deny.");
         // The step stays pending so that it can still run once the owner has granted it.
         EXPECT_EQ(p.steps[0].status, StepStatus::pending);
         EXPECT_EQ(kinds.back(), "approval_requested");
       }},
      {"a transient executor error",
       nullptr,
       {step("s1")},
       {fail(Error{"timeout", "slow"})},
       "transient_error_pause",
       JobStatus::paused,
       [](const IterationResult&, const Job& j, const Plan& p, const auto& kinds) {
         // The step goes back to pending instead of failed, which is what lets a resume try it
         // again.
         EXPECT_EQ(p.steps[0].status, StepStatus::pending);
         EXPECT_EQ(j.waitingReason,
                   "Iteration paused on transient error (timeout: slow). Click Resume to retry this step \u2014 the "
                   "agent will pick up exactly where it left off, no progress lost.");
         EXPECT_EQ(kinds.back(), "pause");
         EXPECT_EQ(j.budget.iterationsRemaining, j.budget.initialIterations);  // no charge
       }},
      {"an executor error of another code (case matters)",
       nullptr,
       {step("s1"), step("s2")},
       {fail(Error{"Timeout", "slow"})},
       std::nullopt,
       JobStatus::running,
       [](const IterationResult& r, const Job&, const Plan& p, const auto& kinds) {
         // This "failed" event belongs to the step, not to the job: the job stays running, because
         // s2 is left and the evaluator gets its say.
         EXPECT_TRUE(r.did_reflect);
         EXPECT_EQ(p.steps[0].status, StepStatus::failed);
         EXPECT_EQ(kinds, (std::vector<std::string>{"user_prompt", "failed", "reflection"}));
       }},
      {"the last iteration of the budget",
       [](Job& j) { j.budget.iterationsRemaining = 1; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "ok")},
       "budget_exhausted_post_turn",
       JobStatus::failed,
       [](const IterationResult&, const Job& j, const Plan& p, const auto&) {
         EXPECT_EQ(j.budget.iterationsRemaining, 0u);
         // The step's result is saved as done even though the same turn uses up the budget: 1 - 1
         // = 0 iterations ends the job after the work is recorded.
         EXPECT_EQ(p.steps[0].status, StepStatus::done);
       }},
      {"a token charge equal to what is left",
       [](Job& j) { j.budget.tokensRemaining = 500; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "ok", true, std::nullopt, 500)},
       "budget_exhausted_post_turn",
       JobStatus::failed,
       nullptr},
      {"a token charge one less than what is left",
       [](Job& j) { j.budget.tokensRemaining = 500; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "ok", true, std::nullopt, 499)},
       std::nullopt,
       JobStatus::running,
       [](const IterationResult& r, const Job& j, const Plan&, const auto&) {
         // Together with the case before, this fixes the edge: 500 - 500 = 0 ends the job, 500 -
         // 499 = 1 lets it run on.
         EXPECT_EQ(j.budget.tokensRemaining, 1u);
         EXPECT_EQ(r.step_id, "s1");
         EXPECT_EQ(r.step_status, StepStatus::done);
         EXPECT_FALSE(r.did_reflect);
       }},
      {"the third empty output, with an error",
       [](Job& j) { j.emptyOutputStreak = 2; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "", false, " boom ")},
       "The agent produced no output 3 times in a row. Last error:  boom ",
       JobStatus::failed,
       [](const IterationResult&, const Job&, const Plan& p, const auto&) {
         // The job ends before the step gets a final status, so it is left as running. The reason
         // quotes the error untrimmed, hence the two spaces before "boom"; in the next case an
         // error of a single space counts as none.
         EXPECT_EQ(p.steps[0].status, StepStatus::running);
       }},
      {"the third empty output, without an error",
       [](Job& j) { j.emptyOutputStreak = 2; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "  ", true, " ")},
       "The agent produced no output 3 times in a row and made no progress.",
       JobStatus::failed,
       nullptr},
      {"the second empty output",
       [](Job& j) {
         // The streak goes from 1 to 2, one short of the limit. Output made up of spaces, a line
         // break and a tab counts as empty and must not wipe the answer and progress of an earlier
         // step.
         j.emptyOutputStreak = 1;
         j.answer = "earlier";
         j.progress = "earlier";
       },
       {step("s1"), step("s2")},
       {outcome_of("s1", " \n\t ")},
       std::nullopt,
       JobStatus::running,
       [](const IterationResult&, const Job& j, const Plan&, const auto&) {
         EXPECT_EQ(j.emptyOutputStreak, 2u);
         EXPECT_EQ(j.answer, "earlier");
         EXPECT_EQ(j.progress, "earlier");
       }},
      {"an output of 4000 characters",
       [](Job& j) { j.emptyOutputStreak = 2; },
       {step("s1"), step("s2")},
       {outcome_of("s1", "\n  \n" + s4000 + "\r\n")},
       std::nullopt,
       JobStatus::running,
       [&](const IterationResult&, const Job& j, const Plan&, const auto&) {
         // Blank lines around the text are cut before its length is counted, so exactly 4000
         // characters remain and are kept whole. One more, in the next case, gives 3999 and the
         // ellipsis.
         EXPECT_EQ(j.answer, s4000);
         // Progress is held to 160 characters in the same way: 159 letters and the ellipsis.
         EXPECT_EQ(j.progress, std::string(159, 'a') + "\u2026");
         // Starting from 2, one output with text sets the streak back to 0, so the limit is about
         // empty outputs in a row.
         EXPECT_EQ(j.emptyOutputStreak, 0u);
       }},
      {"an output of 4001 characters",
       nullptr,
       {step("s1"), step("s2")},
       {outcome_of("s1", s4001)},
       std::nullopt,
       JobStatus::running,
       [&](const IterationResult&, const Job& j, const Plan&, const auto&) {
         EXPECT_EQ(j.answer, std::string(3999, 'a') + "\u2026");
       }},
      {"a failed step reflects although steps remain",
       nullptr,
       {step("s1"), step("s2")},
       {outcome_of("s1", "", false, "kind: broke")},
       std::nullopt,
       JobStatus::running,
       [](const IterationResult& r, const Job&, const Plan& p, const auto& kinds) {
         // One step is still open and the transcript is short, so the failure alone brings on the
         // reflection. The result then carries no step_id, unlike that of a plain successful turn.
         EXPECT_TRUE(r.did_reflect);
         EXPECT_FALSE(r.step_id.has_value());
         EXPECT_EQ(p.steps[0].status, StepStatus::failed);
         EXPECT_EQ(kinds.back(), "reflection");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case sets the stop, and it would end the cases after it too if it were left on.
    halted = false;
    job = created(JobStatus::running, clock);
    if (c.prepare) rewrite(c.prepare);
    with_plan(c.steps);
    // Done after with_plan, which would otherwise replace the spoiled file with a valid empty
    // plan.
    if (c.steps.empty()) zorvik::test::write_private_file(folder(job) / "plan.json", "not a plan");
    // The executor is shared by all cases, so a case has to queue exactly what its iteration uses;
    // an answer left over would go to the next one.
    for (const auto& o : c.outcomes) executor.answer(o);
    auto result = iterate();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->paused_reason, c.paused_reason);
    EXPECT_EQ(result->status, c.status);
    const Job after = stored(job);
    EXPECT_EQ(after.status, c.status);
    if (c.check) c.check(*result, after, plan(), kinds());
  }
}

TEST_F(JobDriver, TheActionEventCarriesTheOutcomeAndReflectionFollowsEveryFifthEvent) {
  // Six steps, of which four run, so the reflection checked below cannot come from the plan having
  // run out.
  with_plan({step("s1"), step("s2"), step("s3"), step("s4"), step("s5"), step("s6")});
  executor.answer(StepOutcome{"s1", "web.fetch", "Fetch it", "  line one\nline two ", std::nullopt, 7, 3, 2, true});
  auto first = iterate();
  ASSERT_TRUE(first);
  const auto written = events();
  const auto* action = std::get_if<Action>(&written.back().body);
  ASSERT_NE(action, nullptr);
  // The event keeps the whole output, trimmed at both ends but with its inner line break.
  // Progress, checked next, takes the first line alone.
  EXPECT_EQ(*action, (Action{"s1", "web.fetch", "Fetch it", 7, 3, 2, "line one\nline two", std::nullopt}));
  const Job after = stored(job);
  EXPECT_EQ(after.progress, "line one");
  // Both token counts are charged, 7 + 3 = 10; the 2 is the cost in cents and goes against the
  // money budget.
  EXPECT_EQ(after.budget.tokensRemaining, job.budget.tokensRemaining - 10);
  EXPECT_EQ(after.budget.dollarsRemainingCents, job.budget.dollarsRemainingCents - 2);
  // The user prompt and one action per step: the fourth step's action is the fifth event.
  for (int i = 0; i < 3; ++i) {
    auto next = iterate();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->did_reflect, i == 2) << i;
  }
  EXPECT_EQ(evaluator.calls.load(), 1);
}

TEST_F(JobDriver, TheDriveLoopStopsAtItsBoundOrWhenTheJobStopsRunning) {
  std::vector<PlanStep> many;
  // More steps than the highest bound of 200, so it is the bound that ends the loop and not the
  // end of the plan.
  for (int i = 0; i < 250; ++i) many.push_back(step("s" + std::to_string(i)));
  for (std::optional<std::uint32_t> max_turns :
       {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(1000), std::optional<std::uint32_t>()}) {
    job = created(JobStatus::running, clock);
    // The iteration budget is raised above 200 as well, or it could end the job before the bound
    // does.
    rewrite([](Job& j) { j.budget.iterationsRemaining = j.budget.initialIterations = 1000; });
    with_plan(many);
    // The executor's list grows over all passes, so the count is taken as a difference: 1 turn for
    // 0, 200 for 1000 and 25 for none.
    const std::size_t before = executor.ran().size();
    auto result = drive_job(store, job.id, max_turns, executor, evaluator, hooks);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, JobStatus::running);
    EXPECT_EQ(executor.ran().size() - before, drive_turn_bound(max_turns));
  }

  job = created(JobStatus::running, clock);
  PlanStep gated = step("s2");
  // The gate sits on the middle step: s1 runs, s2 stops the loop before it reaches the executor,
  // and s3 is not reached. That makes one new run.
  gated.toolAffinity = {"shell.run"};
  with_plan({step("s1"), gated, step("s3")});
  rewrite([](Job& j) { j.safetyEnvelope.alwaysAsk = {"shell.run"}; });
  const std::size_t before = executor.ran().size();
  auto result = drive_job(store, job.id, std::nullopt, executor, evaluator, hooks);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->paused_reason, "awaiting_approval");
  EXPECT_EQ(result->status, JobStatus::waiting_user);
  EXPECT_EQ(executor.ran().size() - before, 1u);
}

TEST_F(JobDriver, AJobThatNeverGetsAStepEndsWhenItsBudgetIsSpent) {
  // The job still has the empty plan from its creation, and this form of drive_job takes no
  // planner. Each turn therefore finds no step, asks the evaluator and costs one iteration, so the
  // four are used up without any step.
  rewrite([](Job& j) { j.budget.iterationsRemaining = 4; });
  per_read = std::chrono::milliseconds(700);  // one reading per iteration: 0.7 s rounds up to 1 s
  auto result = drive_job(store, job.id, 100, executor, evaluator, hooks);
  ASSERT_TRUE(result) << result.error().message;
  // The stop word is the one given by the check before a turn, not budget_exhausted_post_turn: the
  // four turns complete first, as the four evaluator calls show.
  EXPECT_EQ(result->paused_reason, "budget_exhausted");
  EXPECT_EQ(evaluator.calls.load(), 4);
  const Job after = stored(job);
  EXPECT_EQ(after.status, JobStatus::failed);
  EXPECT_EQ(after.budget.iterationsRemaining, 0u);
  // Rounding is done per turn, 4 x 1 = 4 seconds; the total of 2.8 seconds rounded once would give
  // 3.
  EXPECT_EQ(after.budget.wallClockRemainingSecs, job.budget.wallClockRemainingSecs - 4);
  EXPECT_EQ(uploads, std::vector<std::string>{job.id});

  // The wall clock alone ends one too: a step that takes longer than what is left.
  job = created(JobStatus::running, clock);
  rewrite([](Job& j) { j.budget.wallClockRemainingSecs = 3; });
  with_plan({step("s1"), step("s2")});
  per_read = std::chrono::milliseconds(0);
  // 2.5 seconds round up to 3, which takes all that is left. Rounded down, one second would remain
  // and the job would go on.
  executor.during = [this](const PlanStep&) { mono += std::chrono::milliseconds(2500); };
  auto timed = iterate();
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->paused_reason, "budget_exhausted_post_turn");
  EXPECT_EQ(stored(job).budget.wallClockRemainingSecs, 0u);
}

TEST_F(JobDriver, ASecondDriverOfTheSameJobWaitsAndRunsTheNextStep) {
  with_plan({step("s1"), step("s2"), step("s3")});
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false;
  bool release = false;
  executor.during = [&](const PlanStep& s) {
    // The block applies to s1 alone, so that the second driver can get through s2 unhindered.
    if (s.id != "s1") return;
    std::unique_lock lock(m);
    first_inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread first([&] { EXPECT_TRUE(iterate()); });
  {
    std::unique_lock lock(m);
    // The second thread starts after the first is known to be inside its step; without this wait
    // either of them could be the one that runs s1.
    cv.wait(lock, [&] { return first_inside; });
  }
  std::thread second([&] { EXPECT_TRUE(iterate()); });
  // Gives the second driver time to reach the lock while s1 is still running. If it is slow to
  // start, the test still passes, so the delay cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    // Set under the mutex that the waiting step checks it with, so the wake-up cannot be missed.
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // Without the lock the second driver would find s1 unfinished and run it again, giving s1 twice.
  EXPECT_EQ(executor.ran(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(plan().steps[1].status, StepStatus::done);
}

TEST_F(JobDriver, TheOwnersPauseOrCancelDuringAStepIsKept) {
  struct Case {
    // Also the transcript word that the owner's action leaves, which the check of the last but one
    // event compares against.
    std::string name;
    std::function<void()> owner;
    JobStatus status;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"pause",
       [&] {
         // A freshly loaded copy, as another process would have. Saving it makes the running
         // driver's own copy outdated, which is the situation under test.
         Job fresh = stored(job);
         fresh.status = JobStatus::paused;
         ASSERT_TRUE(append_transcript_event(store, fresh, Pause{"user_request"}));
       },
       JobStatus::paused, "not_running"},
      {"cancel", [&] { ASSERT_TRUE(settle_job(store, job.id, [](const JobStore&, std::string_view) {})); },
       JobStatus::cancelled, "already_terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job = created(JobStatus::running, clock);
    with_plan({step("s1"), step("s2")});
    per_read = std::chrono::milliseconds(0);
    executor.during = [&](const PlanStep&) {
      // The owner acts while the step is still running, so the driver meets the new status when it
      // comes to save the step's result.
      c.owner();
      mono += std::chrono::milliseconds(1500);
    };
    executor.answer(StepOutcome{"s1", "model_only", "Step s1", "the answer", std::nullopt, 40, 0, 0, true});
    auto result = iterate();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->paused_reason, c.stop);
    const Job after = stored(job);
    EXPECT_EQ(after.status, c.status);
    // The owner's status wins, but the finished work is still paid for and recorded: 40 tokens,
    // one iteration, and 1.5 seconds rounded up to 2. The action follows the owner's event in the
    // transcript.
    EXPECT_EQ(after.budget.tokensRemaining, job.budget.tokensRemaining - 40);
    EXPECT_EQ(after.budget.iterationsRemaining, job.budget.iterationsRemaining - 1);
    EXPECT_EQ(after.budget.wallClockRemainingSecs, job.budget.wallClockRemainingSecs - 2);
    EXPECT_EQ(kinds().back(), "action");
    EXPECT_EQ(kinds()[kinds().size() - 2], c.name);
    EXPECT_EQ(plan().steps[0].status, StepStatus::done);
    // Driving on changes nothing more.
    auto again = iterate();
    ASSERT_TRUE(again);
    EXPECT_EQ(stored(job).status, c.status);
    // s2 is still pending in the plan, so a driver that ignored the stored status would show it
    // here.
    EXPECT_EQ(executor.ran().back(), "s1");
  }
}

TEST_F(JobDriver, AStaleCopyOfTheRecordIsNeverWrittenOverANewerOne) {
  // Both copies start from the same stored state; the append below saves one of them, which leaves
  // the other behind.
  Job stale = stored(job);
  Job fresh = stored(job);
  fresh.status = JobStatus::paused;
  ASSERT_TRUE(append_transcript_event(store, fresh, Pause{"user_request"}));
  stale.progress = "late";
  auto saved = job_store_save(store, stale);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "job_changed");
  // An append checks the copy as well, not just a plain save. The refused Resume must leave no
  // line in the transcript, which the list of kinds at the end confirms.
  auto appended = append_transcript_event(store, stale, Resume{});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, "job_changed");
  EXPECT_EQ(stored(job).status, JobStatus::paused);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"user_prompt", "pause"}));
}

// A planner's answer with the steps named.
std::string plan_answer(const std::vector<std::string>& ids) {
  Json steps = Json::array();
  for (const auto& id : ids) steps.push_back({{"id", id}, {"title", "Do " + id}, {"detail", "done when " + id}});
  return Json{{"goal_summary", "tidy up"}, {"goal_kind", "mutate_state"}, {"steps", steps}}.dump();
}

// Adds the real model planner over a fake model, and replaces the running job of the base fixture
// with a pending one that has not been planned. The planner is built from model, so model must be
// declared before it.
class JobPlanning : public JobDriver {
 protected:
  FakeModel model;
  ModelJobPlanner planner{model};

  void SetUp() override {
    JobDriver::SetUp();
    job = created(JobStatus::pending, clock);  // with the empty plan the store writes
  }
};

TEST_F(JobPlanning, AJobNeverPlannedIsPlannedOnceThenDrivenToItsEnd) {
  for (JobClassification classification : {JobClassification::multi_step_job, JobClassification::single_step_job}) {
    SCOPED_TRACE(std::string(job_classification_word(classification)));
    job = created(JobStatus::pending, clock, "tidy the downloads folder", classification);
    // The answer comes wrapped in a Markdown code fence, which the planner has to remove before it
    // parses the JSON.
    model.say("```json\n" + plan_answer({"s1", "s2"}) + "\n```");
    // Used after s2, when no step is left. The transcript then holds four events (prompt,
    // plan_started and two actions), so the reflection comes from the end of the plan and not from
    // the count of five.
    evaluator.answer(ReflectionOutcome{true, {}, "all tidy", false});
    const std::size_t ran_before = executor.ran().size();
    auto result = drive_job(store, job.id, std::nullopt, planner, executor, evaluator, hooks);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, JobStatus::done);
    const std::vector<std::string> ran = executor.ran();
    EXPECT_EQ(std::vector<std::string>(ran.begin() + static_cast<std::ptrdiff_t>(ran_before), ran.end()),
              (std::vector<std::string>{"s1", "s2"}));
    const Plan made = plan();
    EXPECT_EQ(made.revision, 1u);
    EXPECT_EQ(made.goalKind, GoalKind::mutate_state);
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"user_prompt", "plan_started", "action", "action", "reflection", "done"}));
    const std::vector<TranscriptEvent> written = events();
    // Index 1 is the event right after the user prompt, so the plan is announced before the first
    // action.
    const auto* started = std::get_if<PlanStarted>(&written[1].body);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->plan_revision, 1u);

    const model::ModelRequest asked = model.requests().back();
    EXPECT_EQ(asked.system, planner_system_text());
    // The goal's own text fills both the goal and the summary section of this request.
    EXPECT_TRUE(
        asked.user.starts_with("[goal]\ntidy the downloads folder\n\n[goal_summary]\ntidy the downloads "
                               "folder\n\n"))
        << asked.user;
    // The steps are planned in the same way for both classifications; the purpose given to the
    // model is what differs.
    EXPECT_EQ(asked.purpose,
              classification == JobClassification::single_step_job ? "single_step_planning" : "multi_step_planning");
  }
  // Driving the finished job again asks the planner nothing (the fake fails the test if asked).
  const std::size_t asked = model.requests().size();
  auto again = drive_job(store, job.id, std::nullopt, planner, executor, evaluator, hooks);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->paused_reason, "already_terminal");
  EXPECT_EQ(model.requests().size(), asked);
}

TEST_F(JobPlanning, APlannerFailureEndsTheJobFailedWithThePlannersError) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string reason;
  };
  // The planner reports an error of its own as "code: message", and the driver puts "Planner
  // failed: " in front. An object in place of the list counts as missing steps, while an empty
  // list has its own message.
  const std::vector<Case> cases = {
      {"the model call fails",
       [&] {
         model.fail_with(Error{"network", "proxy unreachable"});
       },
       "Planner failed: network: proxy unreachable"},
      {"no list of steps", [&] { model.say(R"({"steps":{}})"); }, "Planner failed: parse: missing steps array"},
      {"no steps", [&] { model.say(R"({"steps":[]})"); }, "Planner failed: parse: plan has zero steps"},
      {"not JSON", [&] { model.say("Sure! Step one: ..."); }, "Planner failed: parse: response not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploads.clear();
    job = created(JobStatus::pending, clock);
    c.script();
    auto result = drive_job(store, job.id, std::nullopt, planner, executor, evaluator, hooks);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, JobStatus::failed);
    ASSERT_TRUE(result->paused_reason);
    // Compared by its beginning, because the reason for an answer that is not JSON goes on with
    // details after the colon.
    EXPECT_TRUE(result->paused_reason->starts_with(c.reason)) << *result->paused_reason;
    const Job after = stored(job);
    EXPECT_EQ(after.status, JobStatus::failed);
    // The same text has to appear in the result, in the stored record and in the Failed event.
    EXPECT_EQ(after.failureReason, result->paused_reason);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"user_prompt", "failed"}));
    const std::vector<TranscriptEvent> written = events();
    const auto* failed = std::get_if<Failed>(&written.back().body);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, result->paused_reason);
    // A failed planning leaves the empty plan as it was, with no half-made steps on disk.
    EXPECT_TRUE(plan_never_made(plan()));
    EXPECT_EQ(uploads, std::vector<std::string>{job.id});
  }
  EXPECT_TRUE(executor.ran().empty());
  EXPECT_EQ(evaluator.calls.load(), 0);
}

TEST_F(JobPlanning, OnlyALiveJobWhosePlanWasNeverMadeIsPlanned) {
  struct Case {
    std::string name;
    std::function<void(Job&)> prepare;
    std::optional<Plan> plan;  // none: the store's empty plan
  };
  // The first case has no steps but stands at revision 2, so an empty list alone does not mean
  // that the plan was never made. The others keep the unmade plan and are held back by their
  // status, the stop or the budget.
  const std::vector<Case> cases = {
      {"a plan the evaluator emptied", nullptr, Plan{"g", GoalKind::produce_artifact, {}, 2}},
      {"a paused job", [](Job& j) { j.status = JobStatus::paused; }, std::nullopt},
      {"a job waiting for the owner", [](Job& j) { j.status = JobStatus::waiting_user; }, std::nullopt},
      {"a cancelled job", [](Job& j) { j.status = JobStatus::cancelled; }, std::nullopt},
      {"the emergency stop", [&](Job&) { halted = true; }, std::nullopt},
      {"a spent budget", [](Job& j) { j.budget.iterationsRemaining = 0; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halted = false;
    job = created(JobStatus::pending, clock);
    if (c.prepare) rewrite(c.prepare);
    if (c.plan) {
      ASSERT_TRUE(save_plan(store, job.id, *c.plan));
    }
    // Read after the preparation, so the comparison covers just what plan_unplanned_job does.
    const std::string state = file(job, "state.json");
    const std::string plan_file = file(job, "plan.json");
    auto planned = plan_unplanned_job(store, job.id, planner, hooks);
    ASSERT_TRUE(planned) << planned.error().message;
    // Success without a value means that there was nothing to do; it is not an error, and the
    // driver can go on to its normal checks.
    EXPECT_FALSE(planned->has_value());
    EXPECT_EQ(file(job, "state.json"), state);
    EXPECT_EQ(file(job, "plan.json"), plan_file);
  }
  EXPECT_TRUE(model.requests().empty());
}

// A planner whose answer the test writes.
class ScriptedPlanner final : public JobPlanner {
 public:
  explicit ScriptedPlanner(std::function<Result<Plan>(const Job&)> body) : body_(std::move(body)) {}
  Result<Plan> plan(const Job& job) const override { return body_(job); }

 private:
  std::function<Result<Plan>(const Job&)> body_;
};

// The owner pauses the job while the planner works: the pause stands, the plan is kept for the
// resume, and the drive ends.
TEST_F(JobPlanning, APauseWhileThePlannerWorksIsKeptAndSoIsThePlan) {
  JobStatus seen = JobStatus::pending;
  const ScriptedPlanner pausing([&](const Job&) -> Result<Plan> {
    // Loaded inside the planner call, because the driver has already changed the record by then:
    // the status read here is planning, no longer pending.
    Job fresh = stored(job);
    seen = fresh.status;
    fresh.status = JobStatus::paused;
    EXPECT_TRUE(append_transcript_event(store, fresh, Pause{"user_request"}));
    // The plan is handed back after the pause has been stored, so the driver has to save it
    // without putting its own status over the owner's.
    return Plan{"tidy up", GoalKind::produce_artifact, {step("s1")}, 1};
  });
  auto result = drive_job(store, job.id, std::nullopt, pausing, executor, evaluator, hooks);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(seen, JobStatus::planning) << "the owner sees the job being planned";
  EXPECT_EQ(result->paused_reason, "not_running");
  EXPECT_EQ(stored(job).status, JobStatus::paused);
  // No plan_started is written, although the plan itself is on disk with its one step, ready for
  // the resume.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"user_prompt", "pause"}));
  EXPECT_EQ(plan().steps.size(), 1u);
  EXPECT_TRUE(executor.ran().empty());
}

}  // namespace
}  // namespace zorvik::jobs
