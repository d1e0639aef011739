// The tick over real task folders with a clock the test moves: when a task runs, what its run
// records, which tasks never run, the job's label, a schedule that stops parsing, overlapping
// ticks and a change made during a run, task files others change behind the index, and the two
// ways a task could stay due for ever: a copied file, and a run that cannot be recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/job_store.h"
#include "core/scheduled_tasks/schedule_expr.h"
#include "core/scheduled_tasks/task_store.h"
#include "core/scheduled_tasks/tick.h"
#include "support/test_support.h"

namespace zorvik::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// 1 January 2026, 00:00 UTC.
constexpr std::uint64_t kTickJan1 = 1'767'225'600;

// A home of its own and a clock the test sets.
class TickHome {
 public:
  // env_ redirects HOME before the body asks for the folder, so scheduled_tasks_dir() resolves
  // inside the temporary home. The jobs folder and the audit log the tests read lie beside it,
  // under folder().parent_path().
  TickHome() : env_("HOME", home_.path().string()) {
    auto made = scheduled_tasks_dir();
    EXPECT_TRUE(made);
    folder_ = *made;
  }
  const fs::path& folder() const { return folder_; }
  const fs::path& home() const { return home_.path(); }
  // The returned clock holds a pointer to this TickHome and reads now_ at each call. It must not
  // outlive the home, and a later set() changes what a clock already handed out answers.
  UnixClock clock() {
    return [this] { return now_.load(); };
  }
  void set(std::uint64_t t) { now_ = t; }
  // Moves the clock, runs one tick and returns how many tasks it fired. A tick that fails as a
  // whole marks the test failed and counts as 0, so a test expecting 0 cannot hide an error.
  std::uint32_t tick_at(std::uint64_t t) {
    set(t);
    auto fired = run_due_scheduled_tasks(clock());
    EXPECT_TRUE(fired) << fired.error().message;
    return fired.value_or(0);
  }
  // expr must parse, because the parsed schedule is dereferenced here; a test that needs a broken
  // schedule edits the task afterwards and saves it again. The first run is counted from created:
  // "every 5 minutes" made at kTickJan1 is first due at kTickJan1 + 300.
  ScheduledTask add(const std::string& expr, std::uint64_t created, bool schedule = true) {
    ScheduledTask task = scheduled_task_new("Check mail", expr, created);
    if (schedule) task.nextRunAt = schedule_next_run_after(*parse_schedule_expr(expr), created);
    EXPECT_TRUE(scheduled_task_save(folder_, task, created));
    return task;
  }
  ScheduledTask load(const std::string& id) { return *scheduled_task_load(folder_, id); }

 private:
  // The order of these members matters: env_ is built from home_.path(), and on destruction HOME
  // is restored before the folder it pointed to goes away.
  test::TempDir home_;
  test::ScopedEnv env_;
  fs::path folder_;
  // Atomic because the overlapping ticks read the clock from several threads.
  std::atomic<std::uint64_t> now_{0};
};

// The jobs the ticks made, in the home's job store.
std::vector<jobs::Job> jobs_in(const TickHome& home) {
  const jobs::JobStore store{home.folder().parent_path() / "jobs"};
  auto listed = jobs::job_store_list(store);
  EXPECT_TRUE(listed) << listed.error().message;
  return listed.value_or(std::vector<jobs::Job>{});
}

// Job creations seen by the hook, whatever the job store answered.
class SpawnCounter {
 public:
  // The hook fires before the job store is asked, so the count also shows an attempt that leaves
  // no job behind. It is shared by the ticks of all threads, hence the atomic counter.
  SpawnCounter() {
    test_seams::set_before_job_create([this](const ScheduledTask&) { ++count; });
  }
  // The hook captures this, so it has to be taken out before the counter is gone; otherwise a
  // later test's tick would call into a dead object.
  ~SpawnCounter() { test_seams::set_before_job_create(nullptr); }
  std::atomic<int> count{0};
};

TEST(Tick, ADailyTaskRunsAtItsMinuteAndMovesToTheNextDay) {
  TickHome home;
  SpawnCounter spawns;
  // 07:29:00, so the ticks below fall at 07:29:59, one second too early, then at 07:30:20 and
  // 07:31:20.
  const std::uint64_t t0729 = kTickJan1 + 7 * 3600 + 29 * 60;
  const ScheduledTask task = home.add("daily at 07:30", t0729);
  EXPECT_EQ(home.tick_at(t0729 + 59), 0u);
  EXPECT_EQ(spawns.count, 0);
  EXPECT_TRUE(jobs_in(home).empty());
  EXPECT_EQ(home.tick_at(t0729 + 80), 1u);
  EXPECT_EQ(spawns.count, 1);
  const auto made = jobs_in(home);
  ASSERT_EQ(made.size(), 1u);
  const jobs::Job& job = made[0];
  const std::string goal = "[scheduled task: " + task.id + "]\n\nCheck mail";
  // The goal is compared both in the listed job and in goal.md, because the prefix with the task's
  // id must reach the file as well as the record.
  EXPECT_EQ(job.goal, goal);
  const fs::path job_folder = home.folder().parent_path() / "jobs" / job.id;
  EXPECT_EQ(test::read_text_file(job_folder / "goal.md"), goal);
  EXPECT_EQ(job.status, jobs::JobStatus::pending);
  EXPECT_EQ(job.classification, jobs::JobClassification::multi_step_job);
  EXPECT_EQ(job.origin, jobs::JobOrigin::scheduled_task);
  EXPECT_EQ(job.budget, (jobs::JobBudget{250'000, 500, 100, 14'400, 250'000, 500, 100, 14'400}));
  EXPECT_EQ(job.label, "Scheduled: Check mail");
  EXPECT_EQ(job.createdAt, t0729 + 80);
  EXPECT_EQ(job.transcriptCount, 1u);
  // A scheduled job starts without any grant or authorization owner; these checks keep a change to
  // job creation from quietly giving it one.
  EXPECT_FALSE(job.requestGrant);
  EXPECT_FALSE(job.authorizationOwnerPrincipal);
  EXPECT_FALSE(job.authorizationSourceSealed);
  const std::string transcript = test::read_text_file(job_folder / "transcript.jsonl");
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1) << transcript;
  EXPECT_NE(transcript.find("\"user_prompt\""), std::string::npos) << transcript;
  EXPECT_NE(test::read_text_file(job_folder / "plan.json").find("\"steps\": []"), std::string::npos);
  const ScheduledTask after = home.load(task.id);
  EXPECT_EQ(after.lastRunAt, t0729 + 80);
  // 2 January, 07:30:00: the next run comes from the daily schedule and not from the late tick, so
  // the 20 seconds of delay do not carry over.
  EXPECT_EQ(after.nextRunAt, kTickJan1 + 86'400 + 7 * 3600 + 30 * 60);
  EXPECT_EQ(after.runCount, 1u);
  EXPECT_EQ(after.updatedAt, t0729 + 80);
  EXPECT_EQ(home.tick_at(t0729 + 140), 0u);
}

// One row of the table below: the task's settings, the number of tasks fired by each of three
// ticks, and the run count and enabled flag left in the file.
struct TickCase {
  const char* name;
  const char* expr;
  // No value means no limit, while 0 is a real limit that lets the task run zero times.
  std::optional<std::uint32_t> max_runs;
  bool enabled;
  std::vector<std::uint32_t> counts;  // of ticks at T + 630, + 1300, + 2000
  std::uint32_t run_count;
  bool enabled_after;
};

TEST(Tick, WhichTasksRunAndWhatARunRecords) {
  // With "every 10 minutes" the first run is due at T + 600. The tick at T + 630 moves it to T +
  // 1231, and the one at T + 1300 to T + 1901, so the tick at T + 2000 finds it due again.
  // Reaching limit 2 turns the task off, whereas limit 0 leaves it enabled, since no run took
  // place to disable it.
  const TickCase cases[] = {
      {"every 10 minutes", "every 10 minutes", std::nullopt, true, {1, 1, 1}, 3, true},
      {"run limit 2", "every 10 minutes", 2, true, {1, 1, 0}, 2, false},
      {"run limit 0", "every 10 minutes", 0, true, {0, 0, 0}, 0, true},
      {"disabled", "every 1 minutes", std::nullopt, false, {0, 0, 0}, 0, false},
  };
  for (const TickCase& c : cases) {
    TickHome home;
    const std::uint64_t t = kTickJan1 + 1000;
    ScheduledTask task = home.add(c.expr, t);
    task.maxRuns = c.max_runs;
    task.enabled = c.enabled;
    // add() has already saved the task with its defaults, so it is saved a second time under the
    // same id to put the row's limit and flag on disk before the first tick.
    ASSERT_TRUE(scheduled_task_save(home.folder(), task, t));
    std::vector<std::uint32_t> counts;
    for (std::uint64_t at : {t + 630, t + 1300, t + 2000}) counts.push_back(home.tick_at(at));
    EXPECT_EQ(counts, c.counts) << c.name;
    const ScheduledTask after = home.load(task.id);
    EXPECT_EQ(after.runCount, c.run_count) << c.name;
    EXPECT_EQ(after.enabled, c.enabled_after) << c.name;
  }
  // The first run of "every 10 minutes": from the tick's time plus one second, not rounded.
  TickHome home;
  const std::uint64_t t = kTickJan1 + 1000;
  const ScheduledTask task = home.add("every 10 minutes", t);
  EXPECT_EQ(home.load(task.id).nextRunAt, t + 600);
  EXPECT_EQ(home.tick_at(t + 630), 1u);
  // 630 + 1 + 600 = 1231: a late tick pushes the later runs back instead of catching up with the
  // original ten-minute grid.
  EXPECT_EQ(home.load(task.id).nextRunAt, t + 1231);
  EXPECT_EQ(home.load(task.id).lastRunAt, t + 630);
}

TEST(Tick, AHandWrittenTaskWithoutANextRunRunsOnceUpToItsLimit) {
  TickHome home;
  // A null nextRunAt counts as due at once, so the task runs at midnight although its schedule
  // says 07:30. That one run reaches maxRuns and disables it, which is why the tick two days later
  // fires nothing.
  test::write_private_file(home.folder() / "st_00000000000a.json",
                           R"({"id": "st_00000000000a", "goal": "once", "scheduleExpr": "daily at 07:30",
                               "enabled": true, "nextRunAt": null, "maxRuns": 1, "createdAt": 5, "updatedAt": 5})");
  EXPECT_EQ(home.tick_at(kTickJan1), 1u);
  EXPECT_FALSE(home.load("st_00000000000a").enabled);
  EXPECT_EQ(home.tick_at(kTickJan1 + 86'400 * 2), 0u);
}

TEST(Tick, AFailedJobCreationIsReportedAndTheRunStillCounts) {
  TickHome home;
  const fs::path data = home.folder().parent_path();
  // The job store cannot make its folder where a plain file stands, so every job creation in this
  // home fails while task files can still be saved.
  test::write_private_file(data / "jobs", "a plain file where the jobs folder goes");
  const ScheduledTask task = home.add("every 5 minutes", kTickJan1);
  testing::internal::CaptureStderr();
  const std::uint32_t fired = home.tick_at(kTickJan1 + 400);
  const std::string err = testing::internal::GetCapturedStderr();
  // The tick counts the task as fired even though no job came of it.
  EXPECT_EQ(fired, 1u);
  const std::string line = "[scheduled-tasks] spawn job failed for " + task.id + ": io jobs store: ";
  // The first check wants the message at the very start of the output; the second searches from
  // position 1 to prove that it was not printed twice.
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  EXPECT_EQ(err.find(line, 1), std::string::npos) << err;
  EXPECT_EQ(home.load(task.id).runCount, 1u);
  // Due again at kTickJan1 + 701: the failed run moves the schedule on like any other, so a broken
  // job store does not bring a retry at each tick.
  EXPECT_EQ(home.load(task.id).nextRunAt, kTickJan1 + 401 + 300);
}

TEST(Tick, TheJobLabelIsTheGoalsFirstLineCutAtEightyBytes) {
  const std::string eighty(80, 'a');
  const std::string hundred(100, 'b');
  // "é" takes bytes 80 and 81: the cut falls inside it and goes before it.
  const std::string spanning = std::string(79, 'c') + "\u00e9" + "dddd";
  struct LabelCase {
    std::string goal;
    std::string label;
  };
  // The rows cover trimming of spaces and the carriage return, an empty goal, a line of exactly 80
  // bytes that gets no ellipsis, and longer lines. The limit applies to the goal's text alone: the
  // prefix and the ellipsis come on top of it.
  const LabelCase cases[] = {
      {"Check mail", "Scheduled: Check mail"},
      {"  water plants  \r\nthen rest", "Scheduled: water plants"},
      {"", "Scheduled: "},
      {eighty + "\nsecond line", "Scheduled: " + eighty},
      {hundred + "\nsecond line", "Scheduled: " + std::string(80, 'b') + "\u2026"},
      {spanning, "Scheduled: " + std::string(79, 'c') + "\u2026"},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(scheduled_job_label(c.goal), c.label) << c.goal;
  ScheduledTask task;
  task.id = "st_0123456789ab";
  task.goal = "Check mail";
  EXPECT_EQ(scheduled_job_goal(task), "[scheduled task: st_0123456789ab]\n\nCheck mail");
}

TEST(Tick, AScheduleThatStopsParsingRunsOnceThenNever) {
  TickHome home;
  ScheduledTask task = home.add("every 5 minutes", kTickJan1);
  task.scheduleExpr = "every fortnight or so";
  // The stored time is already past, and being due depends on it rather than on the expression, so
  // the task gets one run. Only when the next time is worked out does the parse failure show.
  task.nextRunAt = kTickJan1;
  ASSERT_TRUE(scheduled_task_save(home.folder(), task, kTickJan1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(home.tick_at(kTickJan1 + 10), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[scheduled-tasks] task " + task.id +
                     " has an unparsable schedule; it will not run until it is changed\n"),
            std::string::npos)
      << err;
  // The field must hold kNeverRuns and not be emptied: a task without a next run counts as due at
  // once and would fire at each tick.
  EXPECT_EQ(home.load(task.id).nextRunAt, kNeverRuns);
  EXPECT_EQ(home.tick_at(kTickJan1 + 1000), 0u);
  EXPECT_EQ(home.tick_at(kTickJan1 + 100'000), 0u);
  EXPECT_EQ(home.load(task.id).runCount, 1u);
}

TEST(Tick, TwoTicksStartedTogetherRunADueTaskOnce) {
  TickHome home;
  SpawnCounter spawns;
  const ScheduledTask task = home.add("every 5 minutes", kTickJan1);
  // The clock is set once before the threads start, so all four ticks see the same time and the
  // same due task.
  home.set(kTickJan1 + 400);
  std::atomic<std::uint32_t> total{0};
  std::vector<std::thread> ticks;
  for (int i = 0; i < 4; ++i) {
    ticks.emplace_back([&] {
      auto fired = run_due_scheduled_tasks(home.clock());
      // A tick that loses the race may answer 0 or an error; either is accepted here, as long as
      // the sum and the spawn count show a single run.
      if (fired) total += *fired;
    });
  }
  for (auto& t : ticks) t.join();
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(spawns.count, 1);
  EXPECT_EQ(home.load(task.id).runCount, 1u);
}

TEST(Tick, AChangeMadeWhileTheJobIsCreatedIsKept) {
  TickHome home;
  const ScheduledTask task = home.add("every 5 minutes", kTickJan1);
  // The hook runs in the middle of the tick, after the task was picked and before its job exists.
  // The change must be able to finish there, so the tick cannot hold on to anything
  // scheduled_task_change waits for.
  test_seams::set_before_job_create([&](const ScheduledTask& running) {
    // The user disables the task and changes its notes while its job is being made.
    auto changed = scheduled_task_change(
        home.folder(), running.id,
        [](ScheduledTask& t) {
          t.enabled = false;
          t.notes = "paused for the holidays";
          return true;
        },
        kTickJan1 + 401);
    EXPECT_TRUE(changed);
  });
  EXPECT_EQ(home.tick_at(kTickJan1 + 400), 1u);
  // The hook refers to this test's locals, so it is removed before they go out of scope.
  test_seams::set_before_job_create(nullptr);
  const ScheduledTask after = home.load(task.id);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.notes, "paused for the holidays");
  // The edit and the run's record both survive, so the tick has to add its results to the task as
  // it now stands in the file. Writing back the copy it started from would undo the user's change.
  EXPECT_EQ(after.runCount, 1u);
  EXPECT_EQ(after.lastRunAt, kTickJan1 + 400);
  // The next run, at kTickJan1 + 701, is long past, so what stops the task here is the disabled
  // flag.
  EXPECT_EQ(home.tick_at(kTickJan1 + 4000), 0u);
}

TEST(Tick, FilesChangedBehindTheIndexAreSeenAtTheNextTick) {
  TickHome home;
  SpawnCounter spawns;
  const ScheduledTask kept = home.add("daily at 23:00", kTickJan1);
  EXPECT_EQ(home.tick_at(kTickJan1 + 60), 0u);
  // Taken after a first tick, so the index already exists and any further build would show in the
  // count.
  const std::uint64_t builds = test_seams::index_builds();
  // Written by another program: a due task appears, a scheduled one is made due by hand.
  test::write_private_file(home.folder() / "st_00000000000b.json",
                           R"({"id": "st_00000000000b", "goal": "new", "scheduleExpr": "every 1 days",
                               "enabled": true, "createdAt": 1, "updatedAt": 1})");
  ScheduledTask edited = kept;
  edited.nextRunAt = kTickJan1;
  // The new text is written under another name and renamed over the task file, so the watch has to
  // notice a replaced file as well as a newly written one.
  test::write_private_file(home.folder() / (kept.id + ".tmpfile"), *encode_scheduled_task(edited));
  fs::rename(home.folder() / (kept.id + ".tmpfile"), home.folder() / (kept.id + ".json"));
  EXPECT_EQ(home.tick_at(kTickJan1 + 120), 2u);
  EXPECT_EQ(test_seams::index_builds(), builds);  // told by the watch, not read again whole
  // Removed by hand: never run again.
  ScheduledTask doomed = home.add("every 1 minutes", kTickJan1 + 120);
  fs::remove(home.folder() / (doomed.id + ".json"));
  EXPECT_EQ(home.tick_at(kTickJan1 + 400), 0u);
  // The whole folder replaced: read again whole.
  fs::remove_all(home.folder());
  fs::create_directories(home.folder());
  test::write_private_file(home.folder() / "st_00000000000c.json",
                           R"({"id": "st_00000000000c", "goal": "back", "scheduleExpr": "every 1 days",
                               "enabled": true, "createdAt": 1, "updatedAt": 1})");
  EXPECT_EQ(home.tick_at(kTickJan1 + 500), 1u);
  EXPECT_GT(test_seams::index_builds(), builds);
  // Two from the edited folder and one from the replaced one; the removed task added none.
  EXPECT_EQ(spawns.count, 3);
}

// A task due at its first tick, written by hand as another program would.
void write_due_task(const fs::path& file, const std::string& id) {
  test::write_private_file(file, R"({"id": ")" + id + R"(", "goal": "backup", "scheduleExpr": "every 1 days",
                                     "enabled": true, "nextRunAt": null, "createdAt": 1, "updatedAt": 1})");
}

TEST(Tick, ACopiedTaskFileNeverRuns) {
  TickHome home;
  SpawnCounter spawns;
  write_due_task(home.folder() / "st_00000000000d.json", "st_00000000000d");
  // Copies under other names hold the first task's record: their runs would be recorded there.
  fs::copy_file(home.folder() / "st_00000000000d.json", home.folder() / "st_00000000000e.json");
  // The second copy is written directly rather than copied, so the file name not matching the id
  // inside is what must rule it out.
  write_due_task(home.folder() / "st_00000000000f.json", "st_00000000000d");
  EXPECT_EQ(home.tick_at(kTickJan1), 1u);
  // The first task is next due a day later, so a run in these minutes could come only from a copy.
  // Its own nextRunAt would stay null, leaving it due at each tick.
  for (std::uint64_t minute = 1; minute <= 5; ++minute) EXPECT_EQ(home.tick_at(kTickJan1 + 60 * minute), 0u);
  EXPECT_EQ(spawns.count, 1);
  EXPECT_EQ(home.load("st_00000000000d").runCount, 1u);
  EXPECT_EQ(jobs_in(home).size(), 1u);
}

TEST(Tick, ARunThatCannotBeRecordedHoldsTheTaskUntilItIsChanged) {
  TickHome home;
  SpawnCounter spawns;
  const std::string id = "st_00000000000a";
  write_due_task(home.folder() / (id + ".json"), id);
  // A folder in the place of the save's temporary file: every save of the task fails.
  fs::create_directory(home.folder() / (id + ".tmp"));
  testing::internal::CaptureStderr();
  // The job is made before the save fails, and the file keeps its null nextRunAt. Without a hold
  // the five ticks would start five jobs.
  for (std::uint64_t minute = 0; minute < 5; ++minute) home.tick_at(kTickJan1 + 60 * minute);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spawns.count, 1);
  EXPECT_EQ(jobs_in(home).size(), 1u);
  const auto held = scheduled_task_hold(home.folder(), id);
  ASSERT_TRUE(held);
  // The time in the text is that of the first tick, which shows that the later ones neither ran
  // the task nor replaced the reason.
  EXPECT_TRUE(held->starts_with("its run at " + std::to_string(kTickJan1) + " could not be recorded (io write tmp: "))
      << *held;
  EXPECT_TRUE(held->ends_with("); it will not run until it is changed")) << *held;
  EXPECT_NE(err.find("[scheduled-tasks] task " + id + " held: " + *held + "\n"), std::string::npos) << err;
  const std::string audit = test::read_text_file(home.folder().parent_path() / "audit.log.jsonl");
  std::vector<Json> lines;
  std::istringstream in(audit);
  for (std::string line; std::getline(in, line);)
    if (line.find("scheduled_task.held") != std::string::npos) lines.push_back(Json::parse(line));
  // One audit line for five ticks: the hold is recorded when it is placed, not each time the task
  // is passed over.
  ASSERT_EQ(lines.size(), 1u) << audit;
  EXPECT_EQ(lines[0]["kind"], "scheduled_task.held");
  EXPECT_EQ(lines[0]["details"]["taskId"], id);
  EXPECT_EQ(lines[0]["details"]["jobStarted"], true);
  EXPECT_EQ(home.load(id).runCount, 0u);  // the file as it was
  // The owner clears the way and changes the task: it runs again and its run is recorded.
  fs::remove(home.folder() / (id + ".tmp"));
  // A successful change lifts the hold. nextRunAt is still null, so the task is due again at the
  // next tick.
  ASSERT_TRUE(scheduled_task_change(
      home.folder(), id,
      [](ScheduledTask& t) {
        t.notes = "checked";
        return true;
      },
      kTickJan1 + 400));
  EXPECT_FALSE(scheduled_task_hold(home.folder(), id));
  EXPECT_EQ(home.tick_at(kTickJan1 + 420), 1u);
  EXPECT_EQ(spawns.count, 2);
  // Two jobs were started but one run is counted, because the first was never written to the file.
  EXPECT_EQ(home.load(id).runCount, 1u);
  EXPECT_EQ(home.tick_at(kTickJan1 + 480), 0u);
}

}  // namespace
}  // namespace zorvik::scheduled_tasks
