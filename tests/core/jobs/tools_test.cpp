// jobs.status and jobs.cancel through the broker's entry: the listing and its limits, one job by
// id, the output cap over many long jobs and over one, cancellation and its repeat, and ids from
// the model that name no job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/jobs/job_store.h"
#include "core/jobs/tools.h"
#include "core/jobs/transcript.h"
#include "support/repeated_text.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;

// Jobs are written straight into the data folder's jobs directory and then reached through the
// broker's calls, so the tests see what a model's tool call would get.
class JobTools : public broker::ToolCallHome {
 protected:
  JobStore store{data() / "jobs"};
  std::uint64_t clock = 1'000;

  // The base set-up comes first, as the broker calls depend on it. The store's clock reads the
  // fixture's member, which job() moves.
  void SetUp() override {
    broker::ToolCallHome::SetUp();
    store.now = [this] { return clock; };
  }

  // The time is set just before the second save, which stamps it on the job. The clock stays there
  // afterwards, so a later job needs its own time. EXPECT is used because the ASSERT macros cannot
  // be used in a function that returns a value.
  Job job(JobStatus status, std::uint64_t updated, std::string goal = "count the files") {
    auto made =
        job_store_create(store, job_new(std::move(goal), JobClassification::single_step_job, JobOrigin::user_chat, 1));
    EXPECT_TRUE(made) << made.error().message;
    made->status = status;
    clock = updated;
    EXPECT_TRUE(job_store_save(store, *made));
    return *made;
  }
  // The broker answers an executor's "not_found" as "local_tool_not_found".
  std::string error_of(const std::string& tool, const Json& args) {
    // Code and message are joined into one text so that a single comparison covers both, and an
    // unexpected success shows up as "ok".
    auto outcome = call(tool, args);
    return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
  }
  static std::vector<std::string> ids_of(const Json& output) {
    std::vector<std::string> ids;
    for (const Json& summary : output["jobs"]) ids.push_back(summary["id"]);
    return ids;
  }
};

TEST_F(JobTools, StatusListsJobsInDisplayOrderUpToTheLimitOrOneJobById) {
  EXPECT_EQ(completed("jobs.status", Json::object()), (Json{{"jobs", Json::array()}}));
  std::vector<Job> made;
  // The ended jobs are stamped 100 to 121, so the last one made is the newest. With the waiting
  // job there are 23, more than the default limit of 20 lets through.
  for (int i = 0; i < 22; ++i) made.push_back(job(JobStatus::done, 100 + i));
  // Stamped 10, this job is older than every ended one and must still come first: the order goes
  // by status before it goes by time.
  const Job waiting = job(JobStatus::waiting_user, 10);
  EXPECT_EQ(ids_of(completed("jobs.status", {{"limit", 1}})), std::vector<std::string>{waiting.id});
  const auto twenty = ids_of(completed("jobs.status", Json::object()));
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty[0], waiting.id);
  EXPECT_EQ(twenty[1], made.back().id);  // the newest ended job next
  EXPECT_EQ(completed("jobs.status", {{"jobId", waiting.id}}),
            (Json{{"job", {{"id", waiting.id}, {"status", "waiting_user"}, {"goal", "count the files"}}}}));
  EXPECT_EQ(error_of("jobs.status", {{"jobId", "job_000000000000"}}),
            "local_tool_not_found: no job dir: job_000000000000");
}

// The cap works in two ways: with several jobs it drops whole entries from the end, and with one
// left it shortens that job's texts. It never empties the list.
TEST_F(JobTools, TheOutputCapDropsJobsFromTheEndAndShortensASingleJobNeverToNothing) {
  for (int i = 0; i < 25; ++i) job(JobStatus::running, 100 + i, zorvik::test::repeat("g", 4000));
  const Json listed = completed("jobs.status", Json::object());
  EXPECT_LE(json_text(listed).size(), 30'720u);
  // Each summary is about 240 characters of goal: all twenty fit.
  EXPECT_EQ(listed["jobs"].size(), 20u);

  // The cap is called directly here, since goals this long do not survive the listing's own
  // shortening. An entry takes about 4,040 bytes, so seven fit in 30'720 (about 28,300) and an
  // eighth would not (about 32,300).
  Json many = Json{{"jobs", Json::array()}};
  for (int i = 0; i < 25; ++i)
    many["jobs"].push_back({{"id", "job_" + std::to_string(i)}, {"goal", std::string(4000, 'g')}, {"status", "done"}});
  const Json capped = cap_job_tool_output(many);
  EXPECT_LE(json_text(capped).size(), 30'720u);
  EXPECT_GT(json_text(capped).size(), 30'720u - 4100);  // one job less would not have been needed
  // The ids were numbered in order, so a last id one below the count proves that the front was
  // kept without gaps.
  EXPECT_EQ(capped["jobs"].back()["id"], "job_" + std::to_string(capped["jobs"].size() - 1));

  const Json single = cap_job_tool_output(
      Json{{"job", {{"id", "j"}, {"goal", std::string(40'000, 'g')}, {"label", "short label"}, {"status", "done"}}}});
  const std::string goal = single["job"]["goal"];
  EXPECT_LE(json_text(single).size(), 30'720u);
  EXPECT_TRUE(goal.ends_with("\u2026"));
  // The goal loses no more than it must: of 40'000 characters over 30'000 remain, because the
  // other fields are small.
  EXPECT_GT(goal.size(), 30'000u);
  EXPECT_EQ(single["job"]["label"], "short label");  // 11 characters: already below the floor of 16

  // The bulk sits in a field the cap does not shorten. The goal goes down to its floor of 16
  // characters, 15 letters and the ellipsis, and the job is still returned although the output
  // stays above the cap. Callers cannot take the size limit as a guarantee.
  const Json stuck = cap_job_tool_output(Json{
      {"jobs", Json::array({{{"id", "j"}, {"goal", std::string(30, 'g')}, {"extra", std::string(40'000, 'x')}}})}});
  EXPECT_EQ(stuck["jobs"][0]["goal"], std::string(15, 'g') + "\u2026");
  EXPECT_EQ(stuck["jobs"][0]["extra"].get<std::string>().size(), 40'000u);
}

TEST_F(JobTools, CancelSettlesAnOpenJobOnceAndLeavesAnEndedOneAsItIs) {
  const Job running = job(JobStatus::running, 100);
  const Json first = completed("jobs.cancel", {{"jobId", running.id}});
  EXPECT_EQ(first, (Json{{"job", {{"id", running.id}, {"status", "cancelled"}, {"goal", "count the files"}}}}));
  // The repeat gives the same answer as the first call, not an error, so a model may safely ask
  // twice. The transcript below shows that the second call added no event.
  EXPECT_EQ(completed("jobs.cancel", {{"jobId", running.id}}), first);
  auto events = read_transcript(store, running.id, 100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().body, TranscriptBody(Cancel{}));

  const Job done = job(JobStatus::done, 100);
  EXPECT_EQ(completed("jobs.cancel", {{"jobId", done.id}})["job"]["status"], "done");
  // Creation's line is still the only one: cancelling a finished job reports its real status and
  // records nothing.
  EXPECT_EQ(read_transcript(store, done.id, 100)->size(), 1u);
}

TEST_F(JobTools, AnIdFromTheModelThatNamesNoJobTouchesNothing) {
  const Job model = job(JobStatus::running, 100);
  // The copy lies exactly where "../x" leads from the jobs folder and holds a complete running
  // job. An id joined to the path unchecked would therefore find something to report or cancel,
  // and the test would notice.
  const fs::path decoy = data() / "x";
  fs::copy(store.root / model.id, decoy, fs::copy_options::recursive);
  const std::string state = zorvik::test::read_text_file(decoy / "state.json");
  const std::string transcript = zorvik::test::read_text_file(decoy / "transcript.jsonl");
  EXPECT_EQ(error_of("jobs.cancel", {{"jobId", "../x"}}), "local_tool_not_found: no job dir: ../x");
  EXPECT_EQ(error_of("jobs.status", {{"jobId", "../x"}}), "local_tool_not_found: no job dir: ../x");
  // The error alone would not prove that nothing was written, so both files are compared with
  // their text from before the calls.
  EXPECT_EQ(zorvik::test::read_text_file(decoy / "state.json"), state);
  EXPECT_EQ(zorvik::test::read_text_file(decoy / "transcript.jsonl"), transcript);
}

}  // namespace
}  // namespace zorvik::jobs
