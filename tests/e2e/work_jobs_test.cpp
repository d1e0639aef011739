// The jobs of the Work view in the running application: a job made from a request seen running
// and then done, the controls changing the job's record on disk, Run now with the job's approval
// answered on the conversation's card, the transcript paged backwards, and a job's hand-off
// notice in the conversation leading to the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPlanWithoutTools = R"({"disposition":"respond_without_tools","toolCalls":[]})";
const std::string kGoalAchieved = R"({"goal_achieved":true,"notes":"all done"})";
// An id no job has: a job that depends on it is never ready, so the orchestrator leaves it alone
// and only the view moves it.
constexpr std::string_view kNeverDone = "job_000000000000";

std::string js(std::string_view text) { return json(text).dump(); }

class WorkJobs : public OverlayTurnTest {
 protected:
  // The planner's and the evaluator's short answers take the chat route, which the proxy answers
  // whole; the orchestrator starts after a second and looks every second for jobs quiet for five
  // (long enough for the turn that made a job to finish its answer first).
  ScopedEnv chat_route{"ZORVIK_KELVAR_MODELS_ENABLED", "false"};
  ScopedEnv tick{"QUILLMERE_ORCHESTRATOR_TICK_SECS", "1"};
  ScopedEnv first_tick{"ZORVIK_TEST_ORCHESTRATOR_DELAY_SECS", "1"};
  ScopedEnv quiet{"ZORVIK_TEST_ORCHESTRATOR_QUIET_SECS", "5"};

  jobs::JobStore store() const { return jobs::JobStore{data() / "jobs"}; }

  struct Step {
    std::string id;
    std::string title;
    jobs::StepStatus status = jobs::StepStatus::pending;
    std::vector<std::string> tools = {};
  };
  // A planned job as the driver leaves one, its status and progress set; kept away from the
  // orchestrator.
  jobs::Job seed(const std::string& goal, const std::string& label, jobs::JobStatus status,
                 const std::vector<Step>& steps, std::optional<std::string> progress = std::nullopt) {
    jobs::Job job = jobs::job_new(goal, jobs::JobClassification::multi_step_job, jobs::JobOrigin::user_chat);
    job.label = label;
    job.dependsOn = {std::string(kNeverDone)};
    auto created = jobs::job_store_create(store(), job);
    EXPECT_TRUE(created) << created.error().message;
    created->status = status;
    created->progress = std::move(progress);
    EXPECT_TRUE(jobs::job_store_save(store(), *created));
    jobs::Plan plan{goal, jobs::GoalKind::produce_artifact, {}, 1};
    for (const Step& step : steps)
      plan.steps.push_back(jobs::PlanStep{step.id, step.title, "done when " + step.id, step.tools, step.status, 10});
    EXPECT_TRUE(jobs::save_plan(store(), created->id, plan));
    return *created;
  }

  // The job's record as its state.json holds it now.
  json on_disk(const std::string& id) const {
    return json::parse(read_text_file(data() / "jobs" / id / "state.json"), nullptr, false);
  }
  bool disk_status_becomes(const std::string& id, const std::string& status) const {
    return wait_until([&] { return on_disk(id).value("status", "") == status; }, kDesktopStepSeconds);
  }
  std::vector<std::string> kinds(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : jobs::read_transcript(store(), id, 1000).value_or(std::vector<jobs::TranscriptEvent>{}))
      out.emplace_back(jobs::transcript_kind_word(e.body));
    return out;
  }

  static std::string item(const std::string& id) {
    return "document.querySelector('#work-jobs li.job[data-job-id=" + js(id) + "]')";
  }
  static constexpr std::string_view kPage = "document.querySelector('#work-jobs .job-page')";
  std::string page(const std::string& selector) const {
    return std::string(kPage) + ".querySelector(" + js(selector) + ")";
  }
  void click(const std::string& element) { s->run_sync(element + ".click(); return true;"); }
  void open_work() {
    click("document.getElementById('open-work')");
    ASSERT_TRUE(s->wait_for("return !document.getElementById('work-jobs').hidden;"));
  }
  void open_job(const std::string& id) {
    ASSERT_TRUE(s->wait_for("return !!" + item(id) + ";")) << body();
    click(item(id) + ".querySelector('button.open-job')");
    ASSERT_TRUE(s->wait_for("return !" + std::string(kPage) + ".hidden;"));
  }
  bool page_state_is(const std::string& state) {
    return s->wait_for("return " + page(".job-state") + ".textContent === " + js(state) + ";");
  }
  // The labels of the job's controls that its state shows.
  std::string controls() {
    return s
        ->run_sync("return Array.from(" + page(".job-controls") +
                   ".querySelectorAll('button')).filter(b => !b.hidden).map(b => b.textContent).join(',');")
        .get<std::string>();
  }
  bool controls_become(const std::string& labels) {
    return s->wait_for("return Array.from(" + page(".job-controls") +
                       ".querySelectorAll('button')).filter(b => !b.hidden).map(b => b.textContent).join(',') === " +
                       js(labels) + ";");
  }
  bool transcript_shows(const std::string& line) {
    return s->wait_for("return Array.from(" + std::string(kPage) +
                       ".querySelectorAll('.job-transcript .event-text')).some(e => e.textContent === " + js(line) +
                       ");");
  }
  std::string body() { return s->run_sync("return document.body.innerText;").get<std::string>() + "\n" + log(); }
};

// The whole road: the owner asks, the turn makes a job with jobs.create, and the orchestrator
// plans and drives it with nobody touching anything; the view shows it running (its step's turn
// held at the model), then done with its answer and transcript.
TEST_F(WorkJobs, AJobMadeFromARequestShowsRunningThenDoneWithItsTranscript) {
  ScriptedAnswer held_step{kPlanWithoutTools};
  held_step.hold = true;
  proxy.script({
      {R"({"disposition":"requires_tools","toolCalls":[{"tool":"jobs.create",)"
       R"("args":{"goal":"sort the receipts","classification":"single_step_job"},"why":"Start the job."}]})"},
      {kRespond},
      {answer("The job is started.")},
      {R"({"goal_summary":"Sort the receipts","goal_kind":"produce_artifact","steps":[)"
       R"({"id":"s1","title":"Sort the receipts","detail":"the receipts are sorted","tool_affinity":[],)"
       R"("estimated_tokens":100}]})"},
      held_step,
      {kRespond},
      {answer("Receipts sorted by month.")},
      {kGoalAchieved},
  });
  type_in_composer("Sort my receipts in the background, please.");
  ASSERT_TRUE(assistant_says("The job is started.")) << body();
  auto listed = jobs::job_store_list(store());
  ASSERT_TRUE(listed && listed->size() == 1u) << body();
  const std::string id = listed->front().id;

  open_work();
  open_job(id);
  // The owner's job is called by the owner's own words, never by the assistant's paraphrase nor
  // by the placeholder its record keeps; its list entry too.
  // The page shows at once and fills in from the job's record after it.
  EXPECT_TRUE(
      s->wait_for("return " + page(".job-title") + ".textContent === 'Sort my receipts in the background, please.';"))
      << s->run_sync("return " + page(".job-title") + ".textContent;");
  EXPECT_TRUE(s->wait_for("return " + page(".job-goal") +
                          "?.textContent === "
                          "'Sort my receipts in the background, please.';"))
      << body();
  EXPECT_EQ(on_disk(id)["goal"], "Owner-authorized request (encrypted on this device)");
  ASSERT_TRUE(page_state_is("Running")) << body();
  ASSERT_TRUE(s->wait_for("return Array.from(" + std::string(kPage) +
                          ".querySelectorAll('.job-plan li')).map(li => li.textContent).join('|') === "
                          "'Sort the receipts Running';"))
      << body();
  EXPECT_EQ(on_disk(id)["status"], "running");
  proxy.release();

  ASSERT_TRUE(page_state_is("Done")) << body();
  EXPECT_TRUE(s->wait_for("return " + page(".job-answer") + ".textContent === 'Receipts sorted by month.';"));
  EXPECT_TRUE(s->wait_for("return " + page(".job-plan li") + ".textContent === 'Sort the receipts Done';"));
  EXPECT_TRUE(transcript_shows("Plan started (revision 1)")) << body();
  EXPECT_TRUE(transcript_shows("Step s1, model_only: Receipts sorted by month.")) << body();
  EXPECT_TRUE(transcript_shows("Checked: the goal is reached — all done")) << body();
  EXPECT_EQ(controls(), "");
  EXPECT_EQ(on_disk(id)["status"], "done");
  EXPECT_EQ(proxy.unanswered(), 0u);

  // It reports to the chat the request was typed in: the notice shows in the conversation and
  // is kept in that chat's file, beside the request.
  EXPECT_TRUE(
      s->wait_for("return Array.from(document.querySelectorAll('#conversation .handoff'))"
                  ".some(n => n.dataset.jobId === " +
                  js(id) + " && n.textContent.includes(' finished.'));"))
      << body();
  bool kept = false;
  for (int tries = 0; tries < 100 && !kept; ++tries) {
    for (const auto& entry : fs::directory_iterator(data() / "chats")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      const std::string text = read_text_file(entry.path());
      kept =
          kept || (text.find("Sort my receipts in the background, please.") != std::string::npos &&
                   text.find(" finished.") != std::string::npos && text.find("Background task") != std::string::npos);
    }
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(kept) << "the job's notice is kept in the chat it was asked in";

  // Back on the list, the job stands done.
  click(page("button.back"));
  EXPECT_TRUE(s->wait_for("return " + item(id) + ".querySelector('.job-state').textContent === 'Done';"));
}

// Pause, Resume and Cancel each change the job's record on disk and the controls the page
// offers; the list shows the job's title, state, progress and time.
TEST_F(WorkJobs, PauseResumeAndCancelChangeTheJobOnDisk) {
  const jobs::Job job =
      seed("sort the receipts", "receipts", jobs::JobStatus::running,
           {{"s1", "Read the receipts", jobs::StepStatus::done}, {"s2", "Sort them"}}, "Read 12 receipts.");
  open_work();
  ASSERT_TRUE(s->wait_for("const li = " + item(job.id) +
                          "; return !!li && li.querySelector('.open-job').textContent === 'receipts'"
                          " && li.querySelector('.job-state').textContent === 'Running'"
                          " && li.querySelector('.job-progress').textContent === 'Read 12 receipts.'"
                          " && li.querySelector('.job-updated').dateTime === new Date(" +
                          std::to_string(on_disk(job.id)["updatedAt"].get<std::uint64_t>() * 1000) +
                          ").toISOString();"))
      << body();

  open_job(job.id);
  ASSERT_TRUE(page_state_is("Running"));
  EXPECT_TRUE(s->wait_for("return Array.from(" + std::string(kPage) +
                          ".querySelectorAll('.job-plan li')).map(li => li.textContent).join('|') === "
                          "'Read the receipts Done|Sort them To do';"));
  EXPECT_TRUE(transcript_shows("Request: sort the receipts"));
  EXPECT_TRUE(controls_become("Pause,Cancel job,Run now")) << controls();

  click(page("button.pause"));
  ASSERT_TRUE(disk_status_becomes(job.id, "paused")) << body();
  EXPECT_EQ(kinds(job.id).back(), "pause");
  EXPECT_TRUE(page_state_is("Paused"));
  EXPECT_TRUE(controls_become("Resume,Cancel job")) << controls();
  EXPECT_TRUE(transcript_shows("Paused: you paused it"));

  click(page("button.resume"));
  ASSERT_TRUE(disk_status_becomes(job.id, "running")) << body();
  EXPECT_EQ(kinds(job.id).back(), "resume");
  EXPECT_TRUE(page_state_is("Running"));
  EXPECT_TRUE(controls_become("Pause,Cancel job,Run now")) << controls();

  click(page("button.cancel"));
  ASSERT_TRUE(disk_status_becomes(job.id, "cancelled")) << body();
  EXPECT_TRUE(page_state_is("Cancelled"));
  EXPECT_TRUE(controls_become("")) << controls();
  EXPECT_EQ(s->run_sync("return " + page(".job-control-error") + ".textContent;"), "");

  click(page("button.back"));
  EXPECT_TRUE(s->wait_for("return " + item(job.id) + ".querySelector('.job-state').textContent === 'Cancelled';"));
}

// Run now drives the job until its step needs the owner's approval, shown on the conversation's
// own card; Deny pauses the job, and after Resume and another run, Approve lets the step run and
// the job finish.
TEST_F(WorkJobs, RunNowStopsAtTheApprovalCardDenyPausesAndApproveLetsTheJobFinish) {
  const jobs::Job job = seed("clear the old drafts", "drafts", jobs::JobStatus::pending,
                             {{"s1", "Delete the old drafts", jobs::StepStatus::pending, {"delete_files"}}});
  open_work();
  open_job(job.id);
  ASSERT_TRUE(page_state_is("Pending"));
  const std::string card = page(".job-approval .approval-card");

  for (const bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "approve" : "deny");
    ASSERT_TRUE(controls_become("Pause,Cancel job,Run now")) << controls();
    click(page("button.run"));
    ASSERT_TRUE(s->wait_for("return !!" + card + ";")) << body();
    EXPECT_EQ(on_disk(job.id)["status"], "waiting_user");
    EXPECT_EQ(s->run_sync("return " + card + ".querySelector('h3').textContent;"), "delete_files");
    EXPECT_TRUE(s->wait_for("return " + page(".job-run-result") +
                            ".textContent === 'The run ended with the job waiting for you (awaiting approval).';"))
        << body();
    EXPECT_TRUE(page_state_is("Waiting for you"));
    // Resuming would only ask again: the card is the way on.
    EXPECT_TRUE(controls_become("Pause,Cancel job")) << controls();
    // The job's card is not among the conversation's held calls.
    EXPECT_EQ(s->run_sync("return document.querySelectorAll('#approval-cards .approval-card').length;"), 0);

    click(card + ".querySelector(" + js(approve ? "button.approve" : "button.deny") + ")");
    ASSERT_TRUE(disk_status_becomes(job.id, approve ? "running" : "paused")) << body();
    EXPECT_TRUE(s->wait_for("return !" + card + ";")) << body();
    EXPECT_EQ(kinds(job.id).back(), approve ? "approval_granted" : "approval_denied");
    if (!approve) {
      EXPECT_EQ(on_disk(job.id)["waitingReason"], "Approval denied for delete_files");
      EXPECT_TRUE(page_state_is("Paused"));
      EXPECT_TRUE(
          s->wait_for("return " + page(".job-waiting") + ".textContent === 'Approval denied for delete_files';"));
      ASSERT_TRUE(controls_become("Resume,Cancel job")) << controls();
      click(page("button.resume"));
      ASSERT_TRUE(disk_status_becomes(job.id, "running"));
    }
  }
  EXPECT_TRUE(proxy.model_requests().empty()) << "nothing ran before the approval";
  const auto preapproved = on_disk(job.id)["safetyEnvelope"]["preapproved"];
  EXPECT_NE(std::find(preapproved.begin(), preapproved.end(), "delete_files"), preapproved.end());

  proxy.script({{kPlanWithoutTools}, {kRespond}, {answer("Old drafts cleared.")}, {kGoalAchieved}});
  ASSERT_TRUE(controls_become("Pause,Cancel job,Run now")) << controls();
  click(page("button.run"));
  ASSERT_TRUE(page_state_is("Done")) << body();
  EXPECT_TRUE(
      s->wait_for("return " + page(".job-run-result") + ".textContent === 'The run ended with the job done.';"));
  EXPECT_TRUE(transcript_shows("Step s1, delete_files: Old drafts cleared."));
  EXPECT_EQ(on_disk(job.id)["answer"], "Old drafts cleared.");
}

// The page shows the last events of a long transcript; "more" pages backwards to the request
// that started the job. Texts from the job are shown as text, never as markup.
TEST_F(WorkJobs, TheTranscriptPagesBackwardsAndTheJobsTextsStayText) {
  const std::string label = "<img src=x onerror=\"document.title='owned'\"> notes";
  jobs::Job job = seed("tidy the notes", label, jobs::JobStatus::paused, {{"s1", "Tidy", jobs::StepStatus::done}});
  job = jobs::job_store_load(store(), job.id).value();
  for (int n = 1; n < 120; ++n) {
    auto appended = jobs::append_transcript_event(
        store(), job, jobs::Action{"s1", "model_only", "Tidy", 1, 1, 0, "note " + std::to_string(n), std::nullopt});
    ASSERT_TRUE(appended) << appended.error().message;
  }
  open_work();
  open_job(job.id);
  EXPECT_TRUE(s->wait_for("return " + page(".job-title") + ".textContent === " + js(label) + ";"));
  EXPECT_EQ(s->run_sync("return " + std::string(kPage) + ".querySelectorAll('img').length;"), 0);

  const std::string events = std::string(kPage) + ".querySelectorAll('.job-transcript .event-text')";
  const std::string more = page("button.more");
  for (const auto& [count, first, more_shown] :
       {std::tuple{50, "Step s1, model_only: note 70", true}, std::tuple{100, "Step s1, model_only: note 20", true},
        std::tuple{120, "Request: tidy the notes", false}}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(s->wait_for("const e = " + events + "; return e.length === " + std::to_string(count) +
                            " && e[0].textContent === " + js(first) +
                            " && e[e.length - 1].textContent === " + js("Step s1, model_only: note 119") + ";"))
        << body();
    ASSERT_TRUE(s->wait_for("return " + more + ".hidden === " + (more_shown ? "false" : "true") + ";"));
    if (more_shown) click(more);
  }
  EXPECT_NE(s->run_sync("return document.title;"), "owned");
}

// A job's notice reaches the conversation with a button that opens the Work view on that job.
TEST_F(WorkJobs, AHandoffNoticeInTheConversationOpensTheJob) {
  const jobs::Job job =
      seed("sort the receipts", "receipts", jobs::JobStatus::done, {{"s1", "Sort", jobs::StepStatus::done}});
  const std::string message = "\u2713 Background task \u201creceipts\u201d finished.";
  // Handed to the page as the shell delivers the back end's events (a page may not raise them).
  s->run_sync(
      "window.__ZORVIK_EVENT__('zorvik:task-handoff', " +
      json(json{{"jobId", job.id}, {"chatId", "chat-1"}, {"kind", "Done"}, {"message", message}}.dump()).dump() +
      "); return true;");
  const std::string notice = "document.querySelector('#conversation .message.note.handoff')";
  ASSERT_TRUE(s->wait_for("return !!" + notice + ";")) << body();
  EXPECT_EQ(s->run_sync("return " + notice + ".textContent;"), message + " Open the job");
  EXPECT_TRUE(s->run_sync("return document.getElementById('work').hidden;").get<bool>());

  click(notice + ".querySelector('button.open-job-link')");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('work').hidden && !" + std::string(kPage) + ".hidden;"));
  EXPECT_TRUE(s->wait_for("return " + page(".job-title") + ".textContent === 'receipts';")) << body();
  EXPECT_TRUE(page_state_is("Done"));
  EXPECT_EQ(s->run_sync("return document.activeElement === " + page(".job-title") + ";"), true);
}

}  // namespace
}  // namespace zorvik::test
