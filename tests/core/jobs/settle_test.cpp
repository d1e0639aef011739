// Settling jobs over all eight statuses, and the start-up pass that pauses jobs a previous process
// left running and puts the steps it was running back in line, with the store's clock moved
// instead of waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/jobs/job_home.h"
#include "core/jobs/settle.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;

class JobSettling : public JobHome {
 protected:
  std::vector<std::string> uploads;
  // The starter captures this fixture, so it must not be kept beyond the test. It copies the id
  // into a string because the view it receives need not outlive the call.
  UploadStarter recorder() {
    return [this](const JobStore&, std::string_view id) { uploads.emplace_back(id); };
  }
};

// Settling is held to be idempotent: an open job gets one cancel line and one upload, and a job
// that has already ended is returned without a write.
TEST_F(JobSettling, OpenJobsAreCancelledOnceAndEndedJobsComeBackUnchanged) {
  struct Row {
    JobStatus status;
    bool open;
  };
  // The list is written by hand, so a new status is not covered until it gets a row here. The flag
  // decides which half of the loop body applies.
  const std::vector<Row> rows = {{JobStatus::pending, true}, {JobStatus::planning, true},
                                 {JobStatus::running, true}, {JobStatus::waiting_user, true},
                                 {JobStatus::paused, true},  {JobStatus::done, false},
                                 {JobStatus::failed, false}, {JobStatus::cancelled, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(job_status_word(row.status)));
    // The recorder's list is shared by the rows, so without clearing it the count of one upload
    // would fail from the second open job on.
    uploads.clear();
    Job job = created(row.status, 100);
    // The reason is saved first so that the cancelled job can be shown to keep it: settling
    // changes the status and does not wipe what the job was waiting for.
    job.waitingReason = "kept";
    ASSERT_TRUE(job_store_save(store, job));
    const std::string state_before = file(job, "state.json");
    // A save stamps the job with the store's clock, so ten seconds more make a needless rewrite of
    // an ended job visible as changed bytes in state.json.
    clock += 10;
    auto settled = settle_job(store, job.id, recorder());
    ASSERT_TRUE(settled) << settled.error().message;
    if (!row.open) {
      EXPECT_EQ(*settled, job);
      EXPECT_EQ(file(job, "state.json"), state_before);
      // The one line is the one written at creation, so an ended job gains no cancel event.
      EXPECT_EQ(lines(job).size(), 1u);
      EXPECT_TRUE(uploads.empty());
      continue;
    }
    EXPECT_EQ(settled->status, JobStatus::cancelled);
    EXPECT_EQ(settled->waitingReason, "kept");
    EXPECT_EQ(stored(job).status, JobStatus::cancelled);
    // Creation wrote the first transcript line and the cancel the second. Sequence numbers start
    // at zero, hence a count of 2 here beside "seq":1 in the line below.
    EXPECT_EQ(stored(job).transcriptCount, 2u);
    EXPECT_EQ(lines(job).back(), R"({"kind":"cancel","ts":)" + std::to_string(clock) + R"(,"seq":1})");
    EXPECT_EQ(uploads, std::vector<std::string>{job.id});
    // A second cancellation finds the job ended.
    auto again = settle_job(store, job.id, recorder());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *settled);
    EXPECT_EQ(lines(job).size(), 2u);
    EXPECT_EQ(uploads.size(), 1u);
  }
  auto unknown = settle_job(store, "job_000000000000", recorder());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "not_found");
  EXPECT_EQ(unknown.error().message, "no job dir: job_000000000000");
}

TEST_F(JobSettling, ACancelThatCannotBeRecordedLeavesTheJobOpen) {
  // The transcript and the state must not disagree: when the cancel line cannot be appended, the
  // stored status stays running, the caller gets the io error and no upload starts. The start-up
  // pass treats the same failure differently, as the last test shows.
  Job job = created(JobStatus::running, 100);
  // The transcript's name is taken by a folder: the append cannot open it.
  fs::remove(folder(job) / "transcript.jsonl");
  fs::create_directory(folder(job) / "transcript.jsonl");
  auto settled = settle_job(store, job.id, recorder());
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().code, "io");
  EXPECT_EQ(stored(job).status, JobStatus::running);
  EXPECT_TRUE(uploads.empty());
}

class CrashRecovery : public JobHome {
 protected:
  // The heartbeat is the clock value at which the job is saved; created() puts the clock back
  // afterwards, so the pass still runs at the time the test has set.
  Job running_since(std::uint64_t heartbeat, JobStatus status = JobStatus::running) {
    return created(status, heartbeat);
  }
};

// Fixes both conditions for a pause: the status must be a live one and the silence must exceed
// sixty seconds. One job sits on either side of the bound, and the others have a status or a
// heartbeat that rules them out.
TEST_F(CrashRecovery, OnlyLiveJobsSilentForMoreThanSixtySecondsArePaused) {
  clock = 10'000;
  Job stale = running_since(10'000 - 61);
  ASSERT_TRUE(
      save_plan(store, stale.id,
                Plan{"g",
                     GoalKind::produce_artifact,
                     {test::step("s1", StepStatus::done), test::step("s2", StepStatus::running), test::step("s3")},
                     1}));
  // Exactly sixty seconds is still young enough; the job above, at 61, is the first to count as
  // silent.
  const Job at_bound = running_since(10'000 - 60);
  // A heartbeat ahead of the clock must not count as old. With unsigned times, a plain 10'000 -
  // 10'500 would wrap round to a huge age and pause the job.
  const Job future = running_since(10'000 + 500);
  // This job and the next are 9'999 seconds old and still left alone, because waiting_user and
  // paused are not states in which a process was working on the job.
  const Job waiting = running_since(1, JobStatus::waiting_user);
  const Job paused_already = running_since(1, JobStatus::paused);
  const Job stale_pending = running_since(9'000, JobStatus::pending);
  const Job ended = running_since(1, JobStatus::done);

  const auto lines_of_pass = mark_crashed_jobs_paused(store);
  // The two are the running job silent for 61 seconds and the pending one silent for 1000.
  EXPECT_EQ(lines_of_pass,
            std::vector<std::string>{"recovered 2 crashed job(s) from previous run; surfacing in Active Jobs panel"});

  const Job recovered = stored(stale);
  EXPECT_EQ(recovered.status, JobStatus::paused);
  // The age comes from the old heartbeat, 10'000 - 9'939 = 61, so it has to be worked out before
  // the save replaces the heartbeat with the present time.
  EXPECT_EQ(recovered.waitingReason, "Quillmere restarted while this job was running (61s ago).");
  EXPECT_EQ(recovered.lastHeartbeat, 10'000u);
  EXPECT_EQ(lines(stale).back(), R"({"kind":"pause","reason":"app_restart","ts":10000,"seq":1})");
  EXPECT_EQ(recovered.transcriptCount, 2u);
  auto plan = job_store_load_plan(store, stale.id);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps[0].status, StepStatus::done);
  // The interrupted step becomes pending so that it can run again, while the finished step before
  // it keeps its result.
  EXPECT_EQ(plan->steps[1].status, StepStatus::pending);
  EXPECT_EQ(stored(stale_pending).waitingReason, "Quillmere restarted while this job was running (1000s ago).");
  for (const Job& untouched : {at_bound, future, waiting, paused_already, ended}) {
    EXPECT_EQ(stored(untouched), untouched) << job_status_word(untouched.status);
    EXPECT_EQ(lines(untouched).size(), 1u);
  }
  // A second pass finds nothing left to recover and says nothing.
  EXPECT_EQ(mark_crashed_jobs_paused(store), std::vector<std::string>{});
}

// A process that died in a step a few seconds ago: the step runs again, whether or not the pass
// pauses its job; only an ended job keeps its plan as it was.
TEST_F(CrashRecovery, EveryStepLeftRunningGoesBackToPendingWhateverTheJobsAge) {
  struct Row {
    JobStatus status;
    std::uint64_t heartbeat;
    StepStatus after;
  };
  clock = 10'000;
  // Just the last row is both live and past the bound, so it alone is paused and counted. The
  // failed row is the one whose step stays running.
  const std::vector<Row> rows = {
      {JobStatus::running, 10'000 - 5, StepStatus::pending},  {JobStatus::planning, 10'000, StepStatus::pending},
      {JobStatus::pending, 10'000 - 60, StepStatus::pending}, {JobStatus::paused, 10'000 - 5, StepStatus::pending},
      {JobStatus::waiting_user, 1, StepStatus::pending},      {JobStatus::failed, 10'000 - 5, StepStatus::running},
      {JobStatus::running, 10'000 - 61, StepStatus::pending},
  };
  std::vector<std::pair<Job, std::string>> jobs;
  for (const Row& row : rows) {
    const Job job = running_since(row.heartbeat, row.status);
    ASSERT_TRUE(
        save_plan(store, job.id,
                  Plan{"g",
                       GoalKind::produce_artifact,
                       {test::step("s1", StepStatus::done), test::step("s2", StepStatus::running), test::step("s3")},
                       1}));
    // The record is read after the plan is saved, so the later comparison shows what the pass did
    // and nothing from the setup.
    jobs.emplace_back(job, file(job, "state.json"));
  }
  EXPECT_EQ(mark_crashed_jobs_paused(store),
            std::vector<std::string>{"recovered 1 crashed job(s) from previous run; surfacing in Active Jobs panel"});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [job, state] = jobs[i];
    SCOPED_TRACE(std::string(job_status_word(rows[i].status)) + " at " + std::to_string(rows[i].heartbeat));
    auto plan = job_store_load_plan(store, job.id);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->steps[0].status, StepStatus::done);
    EXPECT_EQ(plan->steps[1].status, rows[i].after);
    EXPECT_EQ(plan->steps[2].status, StepStatus::pending);
    // Staleness is told by position: the stale job has to remain the last row, and new rows belong
    // before it.
    const bool stale = i + 1 == rows.size();
    EXPECT_EQ(stored(job).status, stale ? JobStatus::paused : rows[i].status);
    if (!stale) {
      EXPECT_EQ(file(job, "state.json"), state) << "a younger job's record is left as it was";
    }
  }
}

// A lost transcript line does not stop a recovery, but a state that cannot be saved ends the pass,
// which then reports the failure in place of a count.
TEST_F(CrashRecovery, AFailedAppendIsPassedOverAndAFailedSaveEndsThePassWithoutACount) {
  clock = 10'000;
  Job no_transcript = running_since(1);
  fs::remove(folder(no_transcript) / "transcript.jsonl");
  fs::create_directory(folder(no_transcript) / "transcript.jsonl");
  EXPECT_EQ(mark_crashed_jobs_paused(store),
            std::vector<std::string>{"recovered 1 crashed job(s) from previous run; surfacing in Active "
                                     "Jobs panel"});
  EXPECT_EQ(stored(no_transcript).status, JobStatus::paused);

  Job unsavable = running_since(2);
  // A folder with a file in it takes the name the save needs for its temporary file. The file
  // inside matters, since an empty folder could simply be removed or replaced.
  fs::create_directory(folder(unsavable) / "state.tmp");
  std::ofstream(folder(unsavable) / "state.tmp" / "keep") << "x";
  // The first job is paused by now, so this pass has just the unsavable one to recover.
  const auto lines_of_pass = mark_crashed_jobs_paused(store);
  ASSERT_EQ(lines_of_pass.size(), 1u);
  EXPECT_TRUE(lines_of_pass[0].starts_with("mark_crashed_jobs_paused failed: io ")) << lines_of_pass[0];
}

}  // namespace
}  // namespace zorvik::jobs
