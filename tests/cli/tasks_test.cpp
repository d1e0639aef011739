// `--cli-tasks-list` and `--cli-tasks-status` run from the built executable on a home of their
// own: the printed objects with keys in byte order, the order of the list, plan step counts, and
// the usage and failure lines with their exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "support/test_support.h"

namespace zorvik::cli {
namespace {

namespace fs = std::filesystem;
using jobs::Job;
using jobs::JobStatus;

// Jobs are written in this process through `store` and read back by a child process, so the two
// meet only in the files under the temporary home. The order of members matters little, but `home`
// must exist before `SetUp` builds the store's root from it.
class CliTasks : public ::testing::Test {
 protected:
  test::TempDir home;
  std::uint64_t clock = 1'800'000'000;
  jobs::JobStore store;

  void SetUp() override {
    // This must be the folder the executable works out from HOME. With another path the child
    // would list a different store and the tests would compare against nothing.
    store.root = home.path() / ".zorvik-studio" / "jobs";
    // The lambda reads `clock` at the time of the call, so a test moves the store's time by
    // assigning the member. The child process has its own clock and does not see it.
    store.now = [this] { return clock; };
  }

  // HOME points at the temporary folder, which keeps the run away from the real user's jobs.
  test::ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::zorvik_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.env = std::map<std::string, std::string>{{"HOME", home.path().string()}};
    return test::run_process(argv, options);
  }

  // Saves a job with a creation time of 1000 and the wanted status and update time, and returns it
  // so that a test can use its generated id.
  Job job(JobStatus status, std::uint64_t updated, const std::string& goal = "count the files") {
    auto made = jobs::job_store_create(
        store, jobs::job_new(goal, jobs::JobClassification::multi_step_job, jobs::JobOrigin::user_chat, 1000));
    EXPECT_TRUE(made);
    made->status = status;
    // The clock moves before the save because the save stamps the update time: a job made with 300
    // is later printed with `updatedAt` 300.
    clock = updated;
    EXPECT_TRUE(jobs::job_store_save(store, *made));
    return *made;
  }
};

TEST_F(CliTasks, AnEmptyHomeListsNoTasksAndMakesTheJobsFolder) {
  const auto result = run({"--cli-tasks-list"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\n  \"tasks\": []\n}\n");
  // Nothing in this process has written to the store here, so the folder can only come from the
  // run itself.
  EXPECT_TRUE(fs::is_directory(store.root));
}

// The four jobs have different statuses and are saved in another order than the one expected.
// Their update times in printed order are 100, 900, 300, 500, neither rising nor falling, so the
// status must rank before the time.
TEST_F(CliTasks, TheListPrintsEveryTaskInDisplayOrderWithItsShortLabel) {
  const Job done = job(JobStatus::done, 500);
  // Sixty characters exceed the label's limit: 48 of them are printed, followed by an ellipsis.
  const Job running = job(JobStatus::running, 900, std::string(60, 'g'));
  const Job waiting = job(JobStatus::waiting_user, 100);
  Job paused = job(JobStatus::paused, 300);
  paused.progress = "two of three";
  paused.waitingReason = "restarted";
  // A label of spaces counts as no label, so the printed one falls back to the goal.
  paused.label = "   ";
  clock = 300;
  ASSERT_TRUE(jobs::job_store_save(store, paused));

  const auto result = run({"--cli-tasks-list"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json printed = Json::parse(result.out);
  ASSERT_EQ(printed["tasks"].size(), 4u);
  std::vector<std::string> order;
  for (const Json& task : printed["tasks"]) order.push_back(task["taskId"]);
  EXPECT_EQ(order, (std::vector<std::string>{waiting.id, running.id, paused.id, done.id}));
  EXPECT_EQ(printed["tasks"][1]["label"], std::string(48, 'g') + "\u2026");
  // Comparing the whole object also catches a key that is added or lost, not just a changed value.
  EXPECT_EQ(printed["tasks"][2], (Json{{"createdAt", 1000},
                                       {"label", "count the files"},
                                       {"progress", "two of three"},
                                       {"status", "Paused"},
                                       {"taskId", paused.id},
                                       {"updatedAt", 300},
                                       {"waitingReason", "restarted"}}));
  EXPECT_EQ(printed["tasks"][0]["status"], "WaitingUser");
  EXPECT_TRUE(printed["tasks"][0]["progress"].is_null());
  EXPECT_TRUE(printed["tasks"][0]["waitingReason"].is_null());
  // Keys come out in byte order, two-space indented.
  EXPECT_NE(result.out.find("    {\n      \"createdAt\": 1000,\n      \"label\": "), std::string::npos) << result.out;
}

// One step is done, one skipped and one pending, which gives 1 of 3: a skipped step counts in the
// total but not as done.
TEST_F(CliTasks, TheStatusCountsDoneStepsOfThePlan) {
  const Job planned = job(JobStatus::running, 100);
  ASSERT_TRUE(jobs::save_plan(store, planned.id,
                              jobs::Plan{"g",
                                         jobs::GoalKind::produce_artifact,
                                         {{"s1", "a", "", {}, jobs::StepStatus::done, 0},
                                          {"s2", "b", "", {}, jobs::StepStatus::skipped, 0},
                                          {"s3", "c", "", {}, jobs::StepStatus::pending, 0}},
                                         1}));
  const auto result = run({"--cli-tasks-status", planned.id});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The text is compared unparsed, so key order, indentation and the final newline are held too.
  EXPECT_EQ(result.out,
            "{\n  \"goal\": \"count the files\",\n  \"label\": \"count the files\",\n"
            "  \"progress\": null,\n  \"status\": \"Running\",\n  \"stepsDone\": 1,\n"
            "  \"stepsTotal\": 3,\n  \"taskId\": \"" +
                planned.id + "\",\n  \"waitingReason\": null\n}\n");

  const Job unplanned = job(JobStatus::pending, 100);
  // `fs::remove` returns false without an error when the file is absent, so the job ends up
  // without a plan in either case. The status then reports 0 of 0 steps instead of failing.
  fs::remove(store.root / unplanned.id / "plan.json");
  const Json printed = Json::parse(run({"--cli-tasks-status", unplanned.id}).out);
  EXPECT_EQ(printed["stepsDone"], 0);
  EXPECT_EQ(printed["stepsTotal"], 0);
}

// Exit code 2 marks a wrong call and 1 a call that was understood but failed. In both cases
// standard output stays empty.
TEST_F(CliTasks, ABlankIdIsAUsageErrorAndAnUnknownIdFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cli-tasks-status"}, std::vector<std::string>{"--cli-tasks-status", "  "}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "usage: --cli-tasks-status TASK_ID\n");
  }
  const auto unknown = run({"--cli-tasks-status", "job_000000000000"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "tasks-status failed: no job dir: job_000000000000 (not_found)\n");
  // Joined to the store's root, this id leads back to the jobs folder itself, so a bare check that
  // the folder exists would accept it. It must be answered like an unknown id.
  const auto outside = run({"--cli-tasks-status", "../jobs"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.err, "tasks-status failed: no job dir: ../jobs (not_found)\n");
}

}  // namespace
}  // namespace zorvik::cli
