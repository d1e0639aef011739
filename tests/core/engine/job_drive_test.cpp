// Driving a job from the front end and the orchestrator through whole turns against the scripted model proxy: a job the
// owner's turn made planned and run to done by the orchestrator's tick, a planner's failure shown on the failed job,
// the account credential it needs, the evaluator's hand-over to the owner, two drivers of one job, the emergency stop
// during a step's turn, and a drive killed in the middle of a step and finished after a restart's recovery, a minute
// later or at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/tool_table.h"
#include "core/agent/broker_services.h"
#include "core/agent/commands.h"
#include "core/agent/job_turn.h"
#include "core/agent/orchestrator.h"
#include "core/engine/evidence_files.h"
#include "core/engine/evidence_records.h"
#include "core/engine/whole_turn_home.h"
#include "core/foundation/input_halt.h"
#include "core/jobs/commands.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/planner.h"
#include "core/jobs/settle.h"
#include "core/jobs/transcript.h"
#include "support/command_rows.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::answer;
using test::kPlanWithoutTools;
using test::kRespond;

constexpr std::string_view kGoalAchieved = R"({"goal_achieved":true,"notes":"all done"})";

class JobDrive : public test::WholeTurnHome {
 protected:
  // The evaluator's short-answer client takes its chat route, which the proxy answers whole.
  zorvik::test::ScopedEnv chat_route{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  jobs::JobStore store;

  void SetUp() override {
    WholeTurnHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = jobs::open_default();
    ASSERT_TRUE(opened) << opened.error().message;
    store = *opened;
  }

  // A job as the store creates it, with the empty plan of a job never planned.
  jobs::Job unplanned_job() {
    auto job = jobs::job_store_create(
        store, jobs::job_new("sort the receipts", jobs::JobClassification::multi_step_job, jobs::JobOrigin::user_chat));
    EXPECT_TRUE(job) << job.error().message;
    return job.value_or(jobs::Job{});
  }
  jobs::Job new_job(std::vector<std::string> step_ids) {
    auto job = unplanned_job();
    jobs::Plan plan{"receipts", jobs::GoalKind::produce_artifact, {}, 1};
    for (const auto& id : step_ids)
      plan.steps.push_back(jobs::PlanStep{id, "Step " + id, "done when " + id, {}, jobs::StepStatus::pending, 10});
    EXPECT_TRUE(jobs::save_plan(store, job.id, plan));
    return job;
  }
  jobs::Job stored(const jobs::Job& job) const { return jobs::job_store_load(store, job.id).value_or(jobs::Job{}); }
  std::vector<std::string> kinds(const jobs::Job& job) const {
    std::vector<std::string> out;
    for (const auto& e : jobs::read_transcript(store, job.id, 1000).value_or(std::vector<jobs::TranscriptEvent>{}))
      out.emplace_back(jobs::transcript_kind_word(e.body));
    return out;
  }
  foundation::CommandOutcome run_command(const std::string& name, const Json& args) {
    return zorvik::test::call_command_row(name == "jobs_run"
                                              ? std::span<const foundation::CommandRow>(agent::kCommandRows)
                                              : std::span<const foundation::CommandRow>(jobs::kCommandRows),
                                          name, Json{{"args", args}}, "overlay", &app::program_services());
  }
  // The model requests whose prompt holds the step's marker.
  std::size_t turns_of(const std::string& step_id) const {
    std::size_t n = 0;
    for (const auto& r : proxy.model_requests())
      if (r.contains("[step " + step_id + "]") && !r.contains("[transcript_tail]")) ++n;
    return n;
  }
  // One drive pass of the orchestrator at the time given, its workers driving jobs as the
  // application's do; answers the jobs it started once their workers have ended.
  std::vector<std::string> orchestrator_tick(std::uint64_t now) {
    agent::OrchestratorTick tick;
    tick.store = store;
    tick.now_secs = [now] { return std::optional<std::uint64_t>(now); };
    std::vector<std::thread> workers;
    tick.start_worker = [&workers](const std::string& id) {
      workers.emplace_back([id] {
        agent::run_orchestrator_worker(id, [](const std::string& job_id) -> Result<void> {
          auto driven = agent::start_and_drive_job(job_id, std::nullopt,
                                                   agent::session_engine_runner(zorvik::test::program_broker()));
          if (!driven) return fail(driven.error());
          return {};
        });
      });
    };
    tick.post_to_chat = agent::post_notice_to_chat;
    tick.emit = [](std::string_view, std::string) {};
    auto started = agent::orchestrator_drive_pass(tick);
    for (auto& worker : workers) worker.join();
    return started;
  }
  // The model requests the planner made.
  std::vector<zorvik::test::ProxiedModelRequest> planner_requests() const {
    std::vector<zorvik::test::ProxiedModelRequest> out;
    for (const auto& r : proxy.model_requests())
      if (r.system == jobs::planner_system_text()) out.push_back(r);
    return out;
  }
  // Drives the job in a process of its own until its first step's turn waits on the model, then
  // kills that process: the job is left running with its step marked running.
  void kill_drive_in_step(const jobs::Job& job) {
    zorvik::test::ScriptedAnswer stalled{kPlanWithoutTools};
    stalled.stall = true;
    proxy.script({stalled});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(ZORVIK_JOB_DRIVE_CHILD, ZORVIK_JOB_DRIVE_CHILD, job.id.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    wait_for_stall();
    const std::size_t streams_stalled = proxy.stalled();
    const int killed = kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(streams_stalled, 1u) << "the drive never reached its step's turn";
    ASSERT_EQ(killed, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(stored(job).status, jobs::JobStatus::running);
    ASSERT_EQ(jobs::job_store_load_plan(store, job.id)->steps[0].status, jobs::StepStatus::running);
  }
  // Waits until one model stream is stalled; whether it came to that, the caller checks.
  void wait_for_stall() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (proxy.stalled() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
};

TEST_F(JobDrive, WithoutASavedCredentialNothingOfTheJobIsTouched) {
  const jobs::Job job = new_job({"s1"});
  ASSERT_TRUE(foundation::delete_account_credential());
  const auto snapshot = [&] {
    std::string all;
    for (const char* name : {"state.json", "plan.json", "transcript.jsonl", "goal.md"})
      all += zorvik::test::read_text_file(store.root / job.id / name) + "\n--\n";
    return all;
  };
  const std::string before = snapshot();
  auto reply = run_command("jobs_run", Json{{"job_id", job.id}, {"max_turns", 3}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            (OrderedJson{{"kind", "upstream"}, {"message", "auth: no Quillmere credentials saved (sign up first)"}}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(proxy.model_requests().empty());
}

TEST_F(JobDrive, TheArgumentsAreReadStrictly) {
  for (const Json& args : {Json{{"job_id", "job_0123456789ab"}, {"max_turns", -1}},
                           Json{{"job_id", "job_0123456789ab"}, {"max_turns", "5"}},
                           Json{{"job_id", "job_0123456789ab"}, {"max_turns", 1.5}}, Json{{"max_turns", 1}}}) {
    auto reply = run_command("jobs_run", args);
    EXPECT_FALSE(reply) << args.dump();
  }
  auto missing = run_command("jobs_run", Json{{"job_id", "job_0123456789ab"}, {"max_turns", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()["kind"], "not_found");
}

TEST_F(JobDrive, AnEvaluatorThatAsksForTheOwnerHandsTheJobOver) {
  const jobs::Job job = new_job({});
  proxy.say(R"({"goal_achieved":false,"plan_changes":[],"notes":"stuck","user_intervention_needed":true})");
  auto reply = run_command("jobs_run", Json{{"job_id", job.id}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["status"], "waiting_user");
  EXPECT_EQ((*reply)["did_reflect"], true);
  EXPECT_EQ((*reply)["paused_reason"], "user_intervention_needed");
  EXPECT_EQ((*reply)["step_id"], nullptr);
  const jobs::Job after = stored(job);
  EXPECT_EQ(after.waitingReason, "stuck");
  EXPECT_EQ(kinds(job), (std::vector<std::string>{"user_prompt", "reflection"}));
}

TEST_F(JobDrive, TwoDriversOfOneJobRunEachStepOnce) {
  const jobs::Job job = new_job({"s1", "s2"});
  proxy.script({{kPlanWithoutTools},
                {kRespond},
                {answer("First done.")},
                {kPlanWithoutTools},
                {kRespond},
                {answer("Second done.")},
                {std::string(kGoalAchieved)}});
  foundation::CommandOutcome first;
  foundation::CommandOutcome second;
  std::thread a([&] { first = run_command("jobs_run", Json{{"job_id", job.id}}); });
  std::thread b([&] { second = run_command("jobs_run", Json{{"job_id", job.id}}); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().dump();
  ASSERT_TRUE(second) << second.error().dump();
  EXPECT_EQ(turns_of("s1"), 3u);  // one turn: plan, reflection, answer
  EXPECT_EQ(turns_of("s2"), 3u);
  EXPECT_EQ(stored(job).status, jobs::JobStatus::done);
}

TEST_F(JobDrive, TheEmergencyStopDuringAStepsTurnEndsTheDrive) {
  const jobs::Job job = new_job({"s1", "s2"});
  zorvik::test::ScriptedAnswer stalled{kPlanWithoutTools};
  stalled.stall = true;
  proxy.script({stalled});
  foundation::CommandOutcome reply;
  std::thread driver([&] { reply = run_command("jobs_run", Json{{"job_id", job.id}}); });
  wait_for_stall();
  EXPECT_EQ(proxy.stalled(), 1u);
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("stop the job", false);
  driver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 10s);
  foundation::input_halt_release(nullptr);
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["paused_reason"], "transient_error_pause");
  EXPECT_EQ(turns_of("s2"), 0u);
  // The step waits for the owner's resume to run again.
  const jobs::Job after = stored(job);
  EXPECT_EQ(after.status, jobs::JobStatus::paused);
  EXPECT_TRUE(after.waitingReason->starts_with("Iteration paused on transient error (cancelled: the emergency stop"))
      << *after.waitingReason;
  EXPECT_EQ(jobs::job_store_load_plan(store, job.id)->steps[0].status, jobs::StepStatus::pending);
}

TEST_F(JobDrive, ADriveKilledInAStepIsRecoveredAndTheStepRunsAgainOnce) {
  const jobs::Job job = new_job({"s1"});
  kill_drive_in_step(job);
  if (HasFatalFailure()) return;

  jobs::JobStore later = store;
  const std::uint64_t now = stored(job).lastHeartbeat + 61;
  later.now = [now] { return now; };
  EXPECT_FALSE(jobs::mark_crashed_jobs_paused(later).empty());
  EXPECT_EQ(stored(job).status, jobs::JobStatus::paused);
  EXPECT_EQ(jobs::job_store_load_plan(store, job.id)->steps[0].status, jobs::StepStatus::pending);
  EXPECT_EQ(kinds(job).back(), "pause");

  auto resumed = run_command("jobs_resume", Json{{"job_id", job.id}});
  ASSERT_TRUE(resumed) << resumed.error().dump();
  proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("Receipts sorted.")}, {std::string(kGoalAchieved)}});
  auto reply = run_command("jobs_run", Json{{"job_id", job.id}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["status"], "done");
  EXPECT_EQ(turns_of("s1"), 4u);  // the stalled plan request, then one whole turn
  EXPECT_EQ(stored(job).answer, "Receipts sorted.");
}

// Restarted at once, the job is not paused: recovery puts its step back in line and the
// orchestrator's next tick after the job has gone quiet runs it again, with nobody resuming it.
TEST_F(JobDrive, ADriveKilledInAStepAndRestartedWithinAMinuteRunsTheStepAgainByItself) {
  const jobs::Job job = new_job({"s1"});
  kill_drive_in_step(job);
  if (HasFatalFailure()) return;
  const jobs::Job killed = stored(job);

  EXPECT_TRUE(jobs::mark_crashed_jobs_paused(store).empty()) << "a job silent for seconds is not paused";
  EXPECT_EQ(stored(job).status, jobs::JobStatus::running);
  EXPECT_EQ(jobs::job_store_load_plan(store, job.id)->steps[0].status, jobs::StepStatus::pending);

  proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("Receipts sorted.")}, {std::string(kGoalAchieved)}});
  EXPECT_EQ(orchestrator_tick(killed.lastHeartbeat + agent::kOrchestratorStaleHeartbeatSecs),
            std::vector<std::string>{job.id});
  const jobs::Job after = stored(job);
  EXPECT_EQ(after.status, jobs::JobStatus::done);
  EXPECT_EQ(after.answer, "Receipts sorted.");
  EXPECT_EQ(turns_of("s1"), 4u);  // the stalled plan request, then one whole turn
  EXPECT_EQ(kinds(job), (std::vector<std::string>{"user_prompt", "action", "reflection", "done"}));
}

// A planner's answer the driver cannot use ends the job failed, and the owner reads why in the
// job's status and transcript; driving it again asks the model nothing.
TEST_F(JobDrive, APlannerFailureShowsAsAFailedJobWithThePlannersError) {
  const jobs::Job job = unplanned_job();
  proxy.say("I would start by sorting them by date.");
  auto reply = run_command("jobs_run", Json{{"job_id", job.id}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["status"], "failed");
  ASSERT_TRUE((*reply)["paused_reason"].is_string());
  const std::string reason = (*reply)["paused_reason"].get<std::string>();
  EXPECT_TRUE(reason.starts_with("Planner failed: parse: response not JSON: ")) << reason;
  EXPECT_TRUE(reason.ends_with("; raw=I would start by sorting them by date.")) << reason;
  ASSERT_EQ(planner_requests().size(), 1u);
  EXPECT_NE(planner_requests()[0].user.find("[goal]\nsort the receipts\n"), std::string::npos);

  auto shown = run_command("jobs_get", Json{{"job_id", job.id}});
  ASSERT_TRUE(shown) << shown.error().dump();
  EXPECT_EQ((*shown)["status"], "failed");
  EXPECT_EQ((*shown)["failureReason"], reason);
  auto transcript = run_command("jobs_tail_transcript", Json{{"job_id", job.id}});
  ASSERT_TRUE(transcript) << transcript.error().dump();
  ASSERT_EQ(transcript->size(), 2u);
  EXPECT_EQ(transcript->back()["kind"], "failed");
  EXPECT_EQ(transcript->back()["reason"], reason);

  auto again = run_command("jobs_run", Json{{"job_id", job.id}});
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ((*again)["paused_reason"], "already_terminal");
  EXPECT_EQ(proxy.model_requests().size(), 1u);
}

// The whole road: the owner's turn makes a job with jobs.create; the orchestrator's tick, once the
// job has gone quiet, plans it from the owner's words and drives it: each step runs as a turn with
// the job's derived grant and reads the clock through the broker, and the evaluator then declares
// the goal reached.
TEST_F(JobDrive, AJobMadeInTheOwnersTurnIsPlannedAndRunToDoneByTheOrchestratorsTick) {
  zorvik::test::ScopedEnv legacy_context{"ZORVIK_CONTEXT_MODE", "legacy"};
  const std::string owner_text = "Check the time twice for me in the background.";
  proxy.script({
      {R"({"disposition":"requires_tools","toolCalls":[{"tool":"jobs.create",)"
       R"("args":{"goal":"check the time twice","label":"clock"},"why":"Start the job."}]})"},
      {kRespond},
      {answer("The job is started.")},
  });
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  auto created = execute_agent_session_turn(desktop_turn(owner_text, "turn-owner-job"), services);
  ASSERT_TRUE(created.has_value()) << created.error().code << ": " << created.error().message;
  auto listed = jobs::job_store_list(store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const jobs::Job job = listed->front();
  ASSERT_TRUE(job.requestGrant.has_value());
  EXPECT_EQ(job.status, jobs::JobStatus::pending);

  const std::string plan =
      R"({"goal_summary":"two reads","goal_kind":"bounded_enumeration","steps":[)"
      R"({"id":"c1","title":"Read the clock","detail":"the time is known","tool_affinity":["time.now"],)"
      R"("estimated_tokens":10},)"
      R"({"id":"c2","title":"Read it again","detail":"the second time is known","tool_affinity":["time.now"],)"
      R"("estimated_tokens":10}]})";
  proxy.script({{plan},
                {test::kPlanTimeNow},
                {kRespond},
                {answer("It is noon.")},
                {test::kPlanTimeNow},
                {kRespond},
                {answer("It is still noon.\nChecked twice.")},
                {R"({"goal_achieved":true,"notes":"both reads done"})"}});
  EXPECT_TRUE(orchestrator_tick(job.lastHeartbeat + agent::kOrchestratorStaleHeartbeatSecs - 1).empty())
      << "a job written less than half a minute ago is left to its own driver";
  EXPECT_EQ(orchestrator_tick(job.lastHeartbeat + agent::kOrchestratorStaleHeartbeatSecs),
            std::vector<std::string>{job.id});

  const jobs::Job after = stored(job);
  EXPECT_EQ(after.status, jobs::JobStatus::done);
  EXPECT_EQ(after.answer, "It is still noon.\nChecked twice.");
  EXPECT_EQ(after.progress, "It is still noon.");
  EXPECT_EQ(kinds(job),
            (std::vector<std::string>{"user_prompt", "plan_started", "action", "action", "reflection", "done"}));
  // The planner was asked once, with the owner's own words, through the evaluator's client.
  const auto planned = planner_requests();
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_TRUE(planned[0].user.starts_with("[goal]\n" + owner_text + "\n\n")) << planned[0].user;
  const auto made = jobs::job_store_load_plan(store, job.id);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->revision, 1u);
  ASSERT_EQ(made->steps.size(), 2u);
  EXPECT_EQ(made->steps[1].status, jobs::StepStatus::done);
  // Both steps' turns ran time.now under the job's grant, each to completion.
  std::size_t executed = 0;
  for (const auto& entry : fs::directory_iterator(evidence_root())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kTerminalFileSuffix)) continue;
    auto record = parse_terminal_record(zorvik::test::read_text_file(entry.path()));
    ASSERT_TRUE(record) << name;
    if (record->session_id == "task:" + job.id) executed += record->tool_calls_executed;
  }
  EXPECT_EQ(executed, 2u);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (proxy.job_diagnostics().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy.job_diagnostics().size(), 1u);
  EXPECT_EQ(proxy.unanswered(), 0u);
}

}  // namespace
}  // namespace zorvik::engine
