// The job store: new records and their budgets, a new job's files byte for byte, saves and loads,
// the listing's order and what it leaves out, short labels, and ids that name no job, which must
// never lead a read or a write out of the jobs folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/jobs/job_home.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;

// Drives the job store through its calls, then checks the returned records and the files left on
// disk. The fixture tests share a store and a clock that they move by hand, so expected stamps can
// be stated exactly. They make jobs with created, damage or move files directly, and call the
// store again to see what it accepts. Refusals are checked by error code and message, often
// together with the files, because a refused call must leave those alone.
class JobStoreFiles : public JobHome {};

TEST(JobStoreRecords, ANewRecordTakesItsBudgetFromTheClassificationAndTheDefaultSafetyLists) {
  struct Row {
    JobClassification classification;
    JobBudget budget;
  };
  // The four numbers of a row appear twice in the same order, so a new job starts with both halves
  // of its budget equal: a quick reply gets 50'000, 100, 5, 120 and then the same again.
  const std::vector<Row> rows = {
      {JobClassification::quick_reply, {50'000, 100, 5, 120, 50'000, 100, 5, 120}},
      {JobClassification::single_step_job, {75'000, 200, 20, 600, 75'000, 200, 20, 600}},
      {JobClassification::multi_step_job, {250'000, 500, 100, 14'400, 250'000, 500, 100, 14'400}},
  };
  for (const Row& row : rows) {
    const Job job = job_new("  goal kept as given\n", row.classification, JobOrigin::telegram, 1234);
    EXPECT_EQ(job.budget, row.budget) << job_classification_word(row.classification);
    EXPECT_TRUE(is_job_id(job.id)) << job.id;
    EXPECT_EQ(job.goal, "  goal kept as given\n");
    EXPECT_EQ(job.status, JobStatus::pending);
    EXPECT_EQ(job.origin, JobOrigin::telegram);
    EXPECT_EQ(job.createdAt, 1234u);
    EXPECT_EQ(job.updatedAt, 1234u);
    EXPECT_EQ(job.lastHeartbeat, 1234u);
    EXPECT_EQ(job.transcriptCount, 0u);
    EXPECT_EQ(job.runtimeBackend, "agent_session");
  }
  const SafetyEnvelope envelope = default_safety_envelope();
  EXPECT_EQ(envelope.preapproved,
            (std::vector<std::string>{"read_files", "write_to_workspace", "search_web", "send_email_drafts_only",
                                      "open_browser", "run_local_ide"}));
  // A wrong count has to end the test here, because front and back on an empty vector are
  // undefined. The nine middle entries are covered by the count alone.
  ASSERT_EQ(envelope.alwaysAsk.size(), 11u);
  EXPECT_EQ(envelope.alwaysAsk.front(), "delete_files");
  EXPECT_EQ(envelope.alwaysAsk.back(), "share_personal_data_externally");
  EXPECT_NE(job_new("a", JobClassification::quick_reply, JobOrigin::user_chat).id,
            job_new("a", JobClassification::quick_reply, JobOrigin::user_chat).id);
}

TEST_F(JobStoreFiles, ANewJobHasItsFiveEntriesByteForByte) {
  // The clock stands 100 past the creation time given below, which tells two sources apart:
  // createdAt keeps the caller's 1'800'000'000, while the store stamps updatedAt, lastHeartbeat
  // and the first event with 1'800'000'100.
  clock = 1'800'000'100;
  auto job = job_store_create(store, job_new("Write \"the\" report\tnow", JobClassification::single_step_job,
                                             JobOrigin::user_chat, 1'800'000'000));
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(file(*job, "goal.md"), "Write \"the\" report\tnow");
  EXPECT_EQ(
      file(*job, "plan.json"),
      "{\n  \"goalSummary\": \"\",\n  \"goalKind\": \"produce_artifact\",\n  \"steps\": [],\n  \"revision\": 0\n}");
  EXPECT_EQ(file(*job, "transcript.jsonl"),
            R"({"kind":"user_prompt","text":"Write \"the\" report\tnow","ts":1800000100,"seq":0})"
            "\n");
  EXPECT_EQ(job->transcriptCount, 1u);
  EXPECT_EQ(job->createdAt, 1'800'000'000u);
  EXPECT_EQ(job->updatedAt, 1'800'000'100u);
  EXPECT_EQ(job->lastHeartbeat, 1'800'000'100u);
  // The file must match the record as returned, with the transcript count already at 1. A state
  // written before the first event was counted would still hold 0.
  EXPECT_EQ(file(*job, "state.json"), encode_job_pretty(*job));
  EXPECT_EQ(stored(*job), *job);
  EXPECT_TRUE(fs::is_directory(folder(*job) / "artifacts"));
  EXPECT_TRUE(fs::is_empty(folder(*job) / "artifacts"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder(*job))) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"artifacts", "goal.md", "plan.json", "state.json", "transcript.jsonl"}));
  EXPECT_EQ(zorvik::test::entries_open_to_others(store.root), std::vector<std::string>{});
  EXPECT_EQ(zorvik::test::mode_of(folder(*job)), 0700u);
  EXPECT_EQ(zorvik::test::mode_of(folder(*job) / "transcript.jsonl"), 0600u);
  EXPECT_EQ(zorvik::test::mode_of(folder(*job) / "state.json"), 0600u);
}

// The second job borrows the first one's id but has another goal, so an overwritten goal.md would
// show. The single transcript line shows that no second opening event was added.
TEST_F(JobStoreFiles, AFolderOfTheSameIdIsNeverTakenOver) {
  Job first = created(JobStatus::running, clock);
  Job again = job_new("another goal", JobClassification::quick_reply, JobOrigin::user_chat);
  again.id = first.id;
  auto refused = job_store_create(store, again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io");
  EXPECT_EQ(refused.error().message, "job folder " + first.id + " already exists");
  EXPECT_EQ(file(first, "goal.md"), "tidy the downloads folder");
  EXPECT_EQ(lines(first).size(), 1u);
}

// A save writes its stamps into the caller's record as well as the file, and the record keeps them
// when the save fails. A fresh updatedAt is therefore no proof that the record reached the disk.
TEST_F(JobStoreFiles, ASaveStampsTheRecordEvenWhenTheFolderIsGone) {
  Job job = created(JobStatus::running, clock);
  clock += 50;
  job.progress = "halfway";
  ASSERT_TRUE(job_store_save(store, job));
  EXPECT_EQ(stored(job).progress, "halfway");
  EXPECT_EQ(stored(job).updatedAt, clock);

  fs::remove_all(folder(job));
  clock += 7;
  auto saved = job_store_save(store, job);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "not_found");
  EXPECT_EQ(saved.error().message, "no job dir: " + job.id);
  EXPECT_EQ(job.updatedAt, clock);
  EXPECT_EQ(job.lastHeartbeat, clock);
  EXPECT_FALSE(fs::exists(folder(job)));
}

TEST_F(JobStoreFiles, LoadingNamesWhatIsWrongWithTheRecord) {
  Job job = created(JobStatus::running, clock);
  // The record itself is valid and only the extra x spoils it, so a parser that stopped at the
  // closing brace would miss the error. The stream is a temporary, closed at the end of the
  // statement, so the load sees the whole text.
  std::ofstream(folder(job) / "state.json", std::ios::trunc) << encode_job_compact(job) << " x";
  auto trailing = job_store_load(store, job.id);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().code, "parse");
  EXPECT_TRUE(trailing.error().message.starts_with("parse state.json: ")) << trailing.error().message;
  fs::remove(folder(job) / "state.json");
  auto missing = job_store_load(store, job.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_TRUE(missing.error().message.starts_with("read state.json: ")) << missing.error().message;
}

// The status group outranks the time, and inside a group the newer job comes first. The waiting
// job leads although its 100 is the oldest time; 900 precedes 300 among the live jobs; the paused
// job with 400 still follows the pending one with 300; 800 precedes 500 among the ended ones.
TEST_F(JobStoreFiles, TheListingShowsTheOwnersTurnFirstThenLiveThenPausedThenEndedJobs) {
  EXPECT_EQ(job_store_list(store)->size(), 0u);  // no jobs folder yet
  const Job done = created(JobStatus::done, 500);
  const Job paused = created(JobStatus::paused, 400);
  const Job running_late = created(JobStatus::running, 900);
  const Job waiting = created(JobStatus::waiting_user, 100);
  const Job pending = created(JobStatus::pending, 300);
  const Job cancelled_later = created(JobStatus::cancelled, 800);
  auto listed = job_store_list(store);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> ids;
  for (const Job& job : *listed) ids.push_back(job.id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{waiting.id, running_late.id, pending.id, paused.id, cancelled_later.id, done.id}));
}

// One readable job has to come through while the bad entries are skipped without failing the whole
// listing. Three of those hold a complete record, so only their kind or name can rule them out.
TEST_F(JobStoreFiles, BrokenFoldersPlainFilesAndNamesThatAreNotUtf8AreLeftOut) {
  const Job good = created(JobStatus::running, 100);
  const Job broken = created(JobStatus::running, 100);
  std::ofstream(folder(broken) / "state.json", std::ios::trunc) << "{\"id\":";
  const Job stateless = created(JobStatus::running, 100);
  fs::remove(folder(stateless) / "state.json");
  std::ofstream(store.root / "job_0123456789ab") << encode_job_pretty(good);
  fs::create_directory(store.root / std::string("job_\xff\xfe"));
  std::ofstream(store.root / std::string("job_\xff\xfe") / "state.json") << encode_job_pretty(good);
  // A folder that copies a job under another name: its name names no job.
  fs::copy(folder(good), store.root / "copy-of-job", fs::copy_options::recursive);
  auto listed = job_store_list(store);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, good.id);
}

TEST(JobStoreLabels, ALabelWinsUnlessBlankAndALongGoalIsCutAt48Characters) {
  struct Case {
    std::string goal;
    std::optional<std::string> label;
    std::string expected;
  };
  // 47 letters and an é make 48 characters but 49 bytes in UTF-8, so a limit counted in bytes
  // would cut a goal that just fits. With one more letter the goal has 49 characters, and the
  // first 48 are kept before the ellipsis.
  const std::string forty_eight = std::string(47, 'a') + "\u00e9";
  const std::vector<Case> cases = {
      {"  " + forty_eight + "\n", std::nullopt, forty_eight},
      {forty_eight + "z", std::nullopt, forty_eight + "\u2026"},
      {forty_eight + "z", std::string(" \t "), forty_eight + "\u2026"},
      {"goal", std::string("  weekly report  "), "weekly report"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Job job;
    job.goal = c.goal;
    job.label = c.label;
    EXPECT_EQ(job_short_label(job), c.expected) << c.goal;
  }
  std::vector<std::string> names;
  for (JobStatus s : {JobStatus::pending, JobStatus::planning, JobStatus::running, JobStatus::waiting_user,
                      JobStatus::paused, JobStatus::done, JobStatus::failed, JobStatus::cancelled})
    names.emplace_back(job_status_display_name(s));
  EXPECT_EQ(names, (std::vector<std::string>{"Pending", "Planning", "Running", "WaitingUser", "Paused", "Done",
                                             "Failed", "Cancelled"}));
}

// Malformed ids go through loading, saving, plans, transcripts and creation. A call that joined
// "../x" to the jobs folder unchecked would find a complete job in the decoy, whose paths and file
// texts are compared before and after.
TEST_F(JobStoreFiles, AnIdOtherThanAJobIdNamesNoJobAndTouchesNothingOutsideTheJobsFolder) {
  // A job-shaped folder beside the jobs folder, where "../x" would lead.
  const Job model = created(JobStatus::running, 100);
  const fs::path decoy = store.root.parent_path() / "x";
  fs::copy(folder(model), decoy, fs::copy_options::recursive);
  const auto snapshot = [&] {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(decoy))
      all += entry.path().string() + "=" + (entry.is_regular_file() ? zorvik::test::read_text_file(entry.path()) : "");
    return all;
  };
  const std::string before = snapshot();

  // Apart from the path and the empty id, each entry breaks the form of job_ and 12 lowercase hex
  // digits in one way: upper case, 11 digits, 13 digits, or 11 digits and then a slash or a line
  // end.
  for (const std::string id : {"../x", "job_ABCDEF012345", "job_0123456789a", "job_0123456789abc", "job_0123456789a/",
                               "job_0123456789a\n", ""}) {
    SCOPED_TRACE(id);
    auto loaded = job_store_load(store, id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "not_found");
    EXPECT_EQ(loaded.error().message, "no job dir: " + id);
    Job job = model;
    job.id = id;
    job.status = JobStatus::cancelled;
    auto saved = job_store_save(store, job);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "no job dir: " + id);
    auto planned = save_plan(store, id, Plan{});
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, "not_found");
    EXPECT_EQ(planned.error().message, "no job dir: " + id);
    auto plan = job_store_load_plan(store, id);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, "not_found");
    auto appended = append_transcript_event(store, job, Cancel{});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, "not_found");
    EXPECT_EQ(job.transcriptCount, model.transcriptCount);
    // Unlike the other calls, this one succeeds with no events. The decoy holds the model's
    // opening event, so for "../x" an empty list also shows that it was not read.
    auto events = read_transcript(store, id, 100);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    auto made = job_store_create(store, job);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, "invalid");
  }
  EXPECT_EQ(snapshot(), before);

  Job plain = job_new("plain", JobClassification::quick_reply, JobOrigin::user_chat);
  // An id set by hand is accepted when it has the right form, so the refusals above come from the
  // form alone.
  plain.id = "job_aaaaaaaaaaaa";
  auto made = job_store_create(store, plain);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(stored(*made).goal, "plain");
}

TEST(JobStoreDefault, TheJobsFolderLiesInTheDataFolderOfTheHomeAndIsCreated) {
  zorvik::test::TempDir home;
  {
    zorvik::test::ScopedEnv set_home("HOME", home.path().string());
    auto store = open_default();
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->root, home.path() / ".zorvik-studio" / "jobs");
    EXPECT_TRUE(fs::is_directory(store->root));
    EXPECT_EQ(zorvik::test::mode_of(store->root), 0700u);
  }
  zorvik::test::ScopedEnv no_home("HOME", std::nullopt);
  // Three blanks count as no value. Without this line a USERPROFILE from the surrounding
  // environment could supply the folder and hide the error.
  zorvik::test::ScopedEnv no_profile("USERPROFILE", std::string("   "));
  auto none = open_default();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "io");
  EXPECT_EQ(none.error().message, "HOME/USERPROFILE not set");
}

}  // namespace
}  // namespace zorvik::jobs
