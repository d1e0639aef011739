// The job plan: the saved file byte for byte, the defaults of absent keys, what the strict reader
// refuses, and the two errors of a load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/jobs/job_home.h"
#include "core/jobs/plan.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;

// Lets a test put any bytes into a job's plan.json without going through save_plan, so the reader
// can be given text the writer would not produce.
class JobPlan : public JobHome {
 protected:
  // Binary mode keeps the line ends exactly as given, which the byte-for-byte comparison relies
  // on. The stream is a temporary, so the file is flushed and closed when the statement ends,
  // before a load opens it. The job's folder must already exist, because an ofstream creates a
  // file but not its directory.
  void write_plan(const Job& job, const std::string& text) {
    std::ofstream(folder(job) / "plan.json", std::ios::binary | std::ios::trunc) << text;
  }
};

// Serves as both the input of the load and the expected output of the save, so it fixes the key
// order, the two-space indent, one array element per line and the lack of a newline after the last
// brace.
const std::string kOneStepPlan = R"({
  "goalSummary": "<one-line restatement>",
  "goalKind": "produce_artifact",
  "steps": [
    {
      "id": "s1",
      "title": "<short title>",
      "detail": "<2-3 sentences explaining what done looks like>",
      "toolAffinity": [
        "read_files"
      ],
      "status": "pending",
      "estimatedTokens": 1200
    }
  ],
  "revision": 1
})";

TEST_F(JobPlan, TheOneStepPlanRoundTripsByteForByte) {
  const Job job = created(JobStatus::running, clock);
  write_plan(job, kOneStepPlan);
  auto plan = job_store_load_plan(store, job.id);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(*plan, (Plan{"<one-line restatement>",
                         GoalKind::produce_artifact,
                         {PlanStep{"s1",
                                   "<short title>",
                                   "<2-3 sentences explaining what done looks like>",
                                   {"read_files"},
                                   StepStatus::pending,
                                   1200}},
                         1}));
  // Empties the file first, so the comparison below can only pass if save_plan wrote the text.
  // Otherwise the bytes left by the first write_plan would match even after a save that did
  // nothing.
  write_plan(job, "");
  ASSERT_TRUE(save_plan(store, job.id, *plan));
  EXPECT_EQ(file(job, "plan.json"), kOneStepPlan);
  EXPECT_EQ(zorvik::test::mode_of(folder(job) / "plan.json"), 0600u);
}

TEST_F(JobPlan, AbsentOptionalKeysDefaultAndExtraKeysAndDuplicateIdsPassThrough) {
  const Job job = created(JobStatus::running, clock);
  // The first step lacks toolAffinity and estimatedTokens, the second has an empty list, both use
  // the id "a", and "later" and "note" are keys the plan doesn't know. Blanks around the object
  // are accepted too.
  write_plan(job, R"( {"goalSummary": "g", "goalKind": "reactive_watch", "later": {"x": [1]},
      "steps": [{"id": "a", "title": "t", "detail": "d", "status": "done", "note": 1},
                {"id": "a", "title": "t2", "detail": "d2", "toolAffinity": [], "status": "skipped"}]}
      )");
  auto plan = job_store_load_plan(store, job.id);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->revision, 0u);
  EXPECT_EQ(plan->goalKind, GoalKind::reactive_watch);
  ASSERT_EQ(plan->steps.size(), 2u);
  // An absent estimatedTokens loads as 0 here, whereas parse_planner_response fills in 800 for a
  // model's answer.
  EXPECT_EQ(plan->steps[0], (PlanStep{"a", "t", "d", {}, StepStatus::done, 0}));
  EXPECT_EQ(plan->steps[1].status, StepStatus::skipped);
  ASSERT_TRUE(save_plan(store, job.id, *plan));
  const std::string saved = file(job, "plan.json");
  // Unknown keys are tolerated on load but not carried in the Plan, so a load followed by a save
  // drops them.
  EXPECT_EQ(saved.find("later"), std::string::npos);
  EXPECT_EQ(saved.find("note"), std::string::npos);
  // Defaults are written out in full: an empty list stays on one line as [], and revision appears
  // as 0 although the input had no such key.
  EXPECT_NE(saved.find("\"toolAffinity\": [],"), std::string::npos);
  EXPECT_NE(saved.find("\"revision\": 0\n}"), std::string::npos);
  EXPECT_EQ(*job_store_load_plan(store, job.id), *plan);
}

TEST_F(JobPlan, TheReaderRefusesWhatAPlanCannotHold) {
  const Job job = created(JobStatus::running, clock);
  const std::string step_ok = R"({"id":"s1","title":"t","detail":"d","status":"pending"})";
  // The extra text is spliced in after the steps value, so it must start with its own comma. For
  // example "[]" with `,"steps":[]` gives an object that holds the steps key twice.
  const auto plan_with = [](const std::string& steps, const std::string& extra = "") {
    return R"({"goalSummary":"g","goalKind":"produce_artifact","steps":)" + steps + extra + "}";
  };
  struct Case {
    std::string text;
    std::string fault;  // in the message after "parse plan.json: "
  };
  // Status and kind names are matched by exact case, and a null toolAffinity is refused although
  // an absent one is fine. 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  const std::vector<Case> cases = {
      {plan_with(R"([{"id":"s1","title":"t","detail":"d"}])"), "missing field `status`"},
      {plan_with(R"([{"id":"s1","title":"t","detail":"d","status":"Pending"}])"), "unknown variant `Pending`"},
      {plan_with(R"([{"id":"s1","title":"t","detail":"d","status":"paused"}])"),
       "expected one of `pending`, `running`, `done`, `failed`, `skipped`"},
      {R"({"goalSummary":"g","goalKind":"Produce_artifact","steps":[]})", "unknown variant `Produce_artifact`"},
      {plan_with(R"([{"id":"s1","title":"t","detail":"d","status":"done","toolAffinity":null}])"), "toolAffinity"},
      {plan_with("[" + step_ok + "]", R"(,"revision":4294967296)"), "revision"},
      {plan_with("[" + step_ok + "]", R"(,"revision":-1)"), "revision"},
      {plan_with(R"([{"id":"s1","title":"t","detail":"d","status":"done","estimatedTokens":1.5}])"), "estimatedTokens"},
      {plan_with("[]", R"(,"steps":[])"), "duplicate"},
      {R"({"goalSummary":"g","steps":[]})", "missing field `goalKind`"},
      {plan_with("[]") + " []", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_plan(job, c.text);
    auto plan = job_store_load_plan(store, job.id);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, "parse");
    EXPECT_TRUE(plan.error().message.starts_with("parse plan.json: ")) << plan.error().message;
    // The last two rows leave the fault empty. Searching for an empty string succeeds at position
    // 0, so they check only the code and the prefix, not the parser's wording.
    EXPECT_NE(plan.error().message.find(c.fault), std::string::npos) << plan.error().message;
  }
  // A file that isn't there gives "io" and a "read" prefix rather than "parse", so a caller can
  // tell a missing plan from a malformed one by the code alone.
  fs::remove(folder(job) / "plan.json");
  auto missing = job_store_load_plan(store, job.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_TRUE(missing.error().message.starts_with("read plan.json: ")) << missing.error().message;
}

TEST_F(JobPlan, ASaveNeedsTheJobsFolderAndLeavesTheOldPlanWhenItCannotWrite) {
  const Job job = created(JobStatus::running, clock);
  Plan plan{"g", GoalKind::mutate_state, {test::step("s1")}, 1};
  ASSERT_TRUE(save_plan(store, job.id, plan));
  // The temporary name is taken by a folder: the write fails and plan.json stays whole.
  fs::create_directory(folder(job) / "plan.tmp");
  // With a file inside, the folder can't be cleared by a plain remove of an empty directory, so
  // the temporary name stays taken.
  std::ofstream(folder(job) / "plan.tmp" / "keep") << "x";
  plan.revision = 2;
  auto failed = save_plan(store, job.id, plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  // The plan in memory is at revision 2 by now. Reading 1 back shows the failed save left the
  // earlier file in place.
  EXPECT_EQ(job_store_load_plan(store, job.id)->revision, 1u);
  fs::remove_all(folder(job));
  auto gone = save_plan(store, job.id, plan);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "io");
  // A save must not recreate the folder of a removed job, or the job would come back as a folder
  // holding nothing but a plan.
  EXPECT_FALSE(fs::exists(folder(job)));
}

}  // namespace
}  // namespace zorvik::jobs
