// The application's start and the jobs a previous process left running: a home holding a
// running job silent for two minutes and a pending one silent for half a minute, the application
// started under its own X server, and what the start leaves of both; and a job the owner asked for
// in the overlay, planned and run by the application on its own, whose process is killed in the
// middle of its step and started again at once: the step runs again and the job finishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

using jobs::Job;
using jobs::JobStatus;

TEST(DesktopJobRecovery, TheStartPausesAJobSilentForTwoMinutesAndLeavesARecentOne) {
  DesktopSession s;
  const std::uint64_t now = unix_now_secs();
  std::uint64_t clock = now;
  jobs::JobStore store{s.home() / ".zorvik-studio" / "jobs", [&clock] { return clock; }};
  const auto made = [&](JobStatus status, std::uint64_t heartbeat) {
    clock = heartbeat;
    auto job = jobs::job_store_create(store, jobs::job_new("count the files", jobs::JobClassification::multi_step_job,
                                                           jobs::JobOrigin::user_chat, heartbeat));
    EXPECT_TRUE(job);
    job->status = status;
    EXPECT_TRUE(jobs::job_store_save(store, *job));
    return *job;
  };
  const Job stale = made(JobStatus::running, now - 120);
  const Job recent = made(JobStatus::pending, now - 30);

  const std::uint64_t started = unix_now_secs();
  ASSERT_TRUE(s.start({}));
  const auto log = [&] { return read_text_file(s.home() / "app.log"); };
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("[jobs] recovered 1 crashed job(s) from previous run; surfacing in Active Jobs panel\n") !=
               std::string::npos;
      },
      kDesktopStepSeconds))
      << log();
  const std::uint64_t seen = unix_now_secs();

  auto paused = jobs::job_store_load(store, stale.id);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(paused->status, JobStatus::paused);
  ASSERT_TRUE(paused->waitingReason);
  const std::string prefix = "Quillmere restarted while this job was running (";
  ASSERT_TRUE(paused->waitingReason->starts_with(prefix)) << *paused->waitingReason;
  const std::uint64_t age = std::stoull(paused->waitingReason->substr(prefix.size()));
  // The age is read once when the pass runs: between the application's start and the line.
  EXPECT_GE(age, started - (now - 120));
  EXPECT_LE(age, seen - (now - 120));
  EXPECT_TRUE(paused->waitingReason->ends_with("s ago)."));
  auto untouched = jobs::job_store_load(store, recent.id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, recent);
}

class DesktopJobCrash : public OverlayTurnTest {
 protected:
  // The jobs' planner and evaluator take the route the loopback proxy answers whole. The
  // orchestrator starts after a second and looks every second for jobs quiet for five (long
  // enough for the turn that made a job to finish its answer first), far short of the two minutes
  // after which a start pauses a job.
  ScopedEnv chat_route{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  ScopedEnv tick{"QUILLMERE_ORCHESTRATOR_TICK_SECS", "1"};
  ScopedEnv first_tick{"ZORVIK_TEST_ORCHESTRATOR_DELAY_SECS", "1"};
  ScopedEnv quiet{"ZORVIK_TEST_ORCHESTRATOR_QUIET_SECS", "5"};

  jobs::JobStore store() const {
    return jobs::JobStore{data() / "jobs", [] { return unix_now_secs(); }};
  }
  std::optional<jobs::Job> stored(const std::string& id) const {
    auto job = jobs::job_store_load(store(), id);
    if (!job) return std::nullopt;
    return *job;
  }
  std::size_t turns_of(const std::string& step_id) const {
    std::size_t n = 0;
    for (const auto& r : proxy.model_requests())
      if (r.contains("[step " + step_id + "]") && !r.contains("[transcript_tail]")) ++n;
    return n;
  }
};

TEST_F(DesktopJobCrash, AJobKilledInItsStepAndStartedAgainWithinAMinuteRunsTheStepAgainAndFinishes) {
  const std::string plan_without_tools = R"({"disposition":"respond_without_tools","toolCalls":[]})";
  // The turn that makes the job, then (nobody driving the job) the application's plan of it once
  // it has gone quiet and its one step, whose turn then waits on the model. All of it is scripted
  // at once: the orchestrator may ask for the plan before the test has read the job's id.
  ScriptedAnswer stalled{plan_without_tools};
  stalled.stall = true;
  proxy.script({{R"({"disposition":"requires_tools","toolCalls":[{"tool":"jobs.create",)"
                 R"("args":{"goal":"sort the receipts","label":"receipts"},"why":"Start the job."}]})"},
                {kRespond},
                {answer("I started it.")},
                {R"({"goal_summary":"receipts","goal_kind":"mutate_state","steps":[)"
                 R"({"id":"s1","title":"Sort the receipts","detail":"they are sorted by date"}]})"},
                stalled});
  type_in_composer("Sort my receipts in the background.");
  ASSERT_TRUE(assistant_says("I started it.")) << turn_report();
  auto listed = jobs::job_store_list(store());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = listed->front().id;

  ASSERT_TRUE(wait_until([&] { return proxy.stalled() == 1; }, 2 * kDesktopStepSeconds)) << log();
  auto plan = jobs::job_store_load_plan(store(), id);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].status, jobs::StepStatus::running);
  EXPECT_EQ(stored(id)->status, jobs::JobStatus::running);

  const std::vector<pid_t> app = s->app_pids();
  ASSERT_EQ(app.size(), 1u);
  ASSERT_EQ(::kill(app[0], SIGKILL), 0);
  proxy.script(
      {{plan_without_tools}, {kRespond}, {answer("Receipts sorted.")}, {R"({"goal_achieved":true,"notes":"sorted"})"}});
  ASSERT_TRUE(s->restart({}));

  ASSERT_TRUE(wait_until(
      [&] {
        const auto job = stored(id);
        return job && (jobs::is_terminal(job->status) || job->status == jobs::JobStatus::paused);
      },
      2 * kDesktopStepSeconds))
      << log();
  const jobs::Job after = *stored(id);
  ASSERT_EQ(after.status, jobs::JobStatus::done) << after.waitingReason.value_or("") << "\n" << log();
  EXPECT_EQ(after.answer, "Receipts sorted.");
  EXPECT_EQ(jobs::job_store_load_plan(store(), id)->steps[0].status, jobs::StepStatus::done);
  EXPECT_EQ(turns_of("s1"), 4u) << "the stalled request, then the whole turn again";
  std::vector<std::string> kinds;
  for (const auto& e : jobs::read_transcript(store(), id, 100).value_or(std::vector<jobs::TranscriptEvent>{}))
    kinds.emplace_back(jobs::transcript_kind_word(e.body));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_prompt", "plan_started", "action", "reflection", "done"}));
  EXPECT_EQ(log().find("[jobs] recovered"), std::string::npos) << "a job silent for seconds is not paused";
}

}  // namespace
}  // namespace zorvik::test
