// One orchestrator tick at a time over a job store of its own, with a clock the test sets, a
// worker starter and a chat that record what they were given: which stale jobs get workers within
// the window, and which notices reach a job's chat (once each) and the windows.
#include "core/agent/orchestrator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/chats/chat_store.h"
#include "core/jobs/plan.h"
#include "support/test_support.h"

namespace zorvik::agent {
namespace {

using zorvik::test::ScopedEnv;

TEST(OrchestratorSettings, CountsAreUnsignedDecimalsAboveZeroElseFour) {
  // One plus sign before the digits is accepted, but a sign alone, a minus or a leading space is
  // not. The last row is the largest 64-bit value; the number one above it does not fit and gives
  // four, not a wrapped or clamped count.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 4},
      {"0", 4},
      {"-2", 4},
      {"two", 4},
      {"+", 4},
      {"", 4},
      {" 2", 4},
      {"18446744073709551616", 4},
      {"+2", 2},
      {"7", 7},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(unset)"));
    // Both settings follow the same rule, so each text is tried on both at once.
    ScopedEnv window("QUILLMERE_WORKER_WINDOW", text);
    ScopedEnv tick("QUILLMERE_ORCHESTRATOR_TICK_SECS", text);
    EXPECT_EQ(orchestrator_worker_window(), expected);
    EXPECT_EQ(orchestrator_tick_secs(), expected);
  }
}

class OrchestratorTicks : public ::testing::Test {
 protected:
  zorvik::test::TempDir temp;
  // The store's clock is separate from the tick's time in now, which starts 100 seconds later, so
  // a job stored at this time is already stale when a pass looks at it.
  std::uint64_t clock = 1'800'000'000;
  // Empty stands for a clock that cannot give a time.
  std::optional<std::uint64_t> now = 1'800'000'100;
  std::uint64_t window = 4;
  std::vector<std::string> workers;
  // What each chat answers a post with; chats not named accept it.
  std::map<std::string, Error> chat_errors;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::pair<std::string, std::string>> events;
  OrchestratorTick tick;

  // The callbacks read the fixture's fields at each call, so a test can change the clocks, the
  // window or the chat errors between two passes. They capture this, so the tick must not outlive
  // the fixture.
  void SetUp() override {
    tick.store.root = temp.path() / "jobs";
    tick.store.now = [this] { return clock; };
    tick.now_secs = [this] { return now; };
    tick.worker_window = [this] { return window; };
    // Only the id is recorded and no work is run, so a started job stays in flight until the test
    // calls run_orchestrator_worker for it.
    tick.start_worker = [this](const std::string& id) { workers.push_back(id); };
    tick.post_to_chat = [this](const std::string& chat, const std::string& message) -> Result<void> {
      // A refused post is not recorded, so posts holds just the messages a chat accepted.
      if (auto it = chat_errors.find(chat); it != chat_errors.end()) return fail(it->second);
      posts.emplace_back(chat, message);
      return {};
    };
    tick.emit = [this](std::string_view event, std::string payload) { events.emplace_back(event, payload); };
  }
  void TearDown() override {
    // The in-flight set is shared by the whole process. Ids left in it would take up places in the
    // next test's window.
    std::lock_guard lock(orchestrator_in_flight().mutex);
    orchestrator_in_flight().ids.clear();
  }

  // A job stored with the status and heartbeat asked for, and a plan of `steps` steps (none:
  // no plan file; 0: the empty plan of a job never planned).
  jobs::Job job(jobs::JobStatus status, std::uint64_t heartbeat, std::optional<std::size_t> steps = 1,
                std::vector<std::string> depends_on = {}) {
    jobs::Job made = jobs::job_new("count the files", jobs::JobClassification::multi_step_job,
                                   jobs::JobOrigin::user_chat, heartbeat);
    made.status = status;
    made.dependsOn = std::move(depends_on);
    // The store's clock is moved to the heartbeat before the write, so that a time stamped by the
    // store agrees with the one asked for.
    clock = heartbeat;
    auto stored = jobs::job_store_create(tick.store, made);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    if (steps) {
      jobs::Plan plan;
      for (std::size_t i = 0; i < *steps; ++i) plan.steps.push_back(jobs::PlanStep{"s" + std::to_string(i), "t", "d"});
      EXPECT_TRUE(jobs::save_plan(tick.store, made.id, plan));
    } else {
      // Removing a path that does not exist is no error here, so this holds whether or not
      // creating the job left a plan file.
      std::filesystem::remove(tick.store.root / made.id / "plan.json");
    }
    return stored.value_or(made);
  }
  jobs::Job chat_job(jobs::JobStatus status, std::string chat, std::optional<std::string> reason = std::nullopt,
                     std::optional<std::string> label = std::string("weekly report")) {
    // The helper has already stored the job without its chat, so it is saved a second time once
    // the chat, reason and label are set.
    jobs::Job made = job(status, clock);
    made.chatId = std::move(chat);
    made.waitingReason = std::move(reason);
    made.label = std::move(label);
    EXPECT_TRUE(jobs::job_store_save(tick.store, made));
    return made;
  }
  // Passes change the job on disk and not the test's copy, so results have to be read back.
  jobs::Job stored(const jobs::Job& made) const {
    auto loaded = jobs::job_store_load(tick.store, made.id);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(jobs::Job{});
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    auto listed = jobs::job_store_list(tick.store);
    EXPECT_TRUE(listed.has_value());
    if (listed)
      for (const auto& j : *listed) ids.push_back(j.id);
    return ids;
  }
};

TEST_F(OrchestratorTicks, StaleJobsGetWorkersInListOrderWithinTheWindowCountingThoseStillRunning) {
  for (int i = 0; i < 5; ++i) job(jobs::JobStatus::running, 1'800'000'000 + static_cast<std::uint64_t>(i));
  // The order is taken from the store instead of being assumed to follow creation, since the pass
  // works through the jobs in list order.
  const std::vector<std::string> order = listed_ids();
  const auto started = orchestrator_drive_pass(tick);
  EXPECT_EQ(started, std::vector<std::string>(order.begin(), order.begin() + 4));
  EXPECT_EQ(workers, started);
  EXPECT_TRUE(orchestrator_drive_pass(tick).empty()) << "the four still run; the fifth waits";

  ::testing::internal::CaptureStderr();
  // The end of a worker takes its id out of the in-flight set even when the work failed; otherwise
  // its place in the window would stay taken. The error goes to stderr and not to the caller.
  run_orchestrator_worker(order[1], [](const std::string&) -> Result<void> {
    return fail(Error{"model_upstream", "no model"});
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[orchestrator] worker " + order[1] + " failed: no model (model_upstream)\n");
  // The ended worker's job is stale again and comes first in list order; the window is full again
  // after it.
  EXPECT_EQ(orchestrator_drive_pass(tick), std::vector<std::string>{order[1]});
  run_orchestrator_worker(order[0], [](const std::string&) -> Result<void> { return {}; });
  // Three workers still run, order[1] to order[3], so a window of 6 leaves three places. Only two
  // jobs are free to fill them: order[0], whose worker has ended while the stored job is still
  // running, and order[4], which has waited since the first pass.
  window = 6;
  EXPECT_EQ(orchestrator_drive_pass(tick), (std::vector<std::string>{order[0], order[4]}));
}

// A job that was never planned is started too: its worker plans it. One whose plan cannot be read
// is not, so that it fails no worker at every tick.
TEST_F(OrchestratorTicks, OnlyQuietJobsWithAReadablePlanAndFinishedDependenciesAreStarted) {
  const jobs::Job done = job(jobs::JobStatus::done, 1'000);
  const jobs::Job failed = job(jobs::JobStatus::failed, 1'000);
  const jobs::Job paused = job(jobs::JobStatus::paused, 1'000);
  const jobs::Job at_29 = job(jobs::JobStatus::running, *now - 29);
  // The limit is inclusive: 30 seconds of quiet makes a job stale, and 29 does not.
  const jobs::Job at_30 = job(jobs::JobStatus::planning, *now - 30);
  // A heartbeat ahead of the clock counts as fresh. Plain unsigned subtraction would wrap to a
  // huge age and start this job.
  const jobs::Job future = job(jobs::JobStatus::running, *now + 100);
  // Only a dependency that is done lets a job start. The next three wait on one that failed, one
  // that is paused and one the store does not have, and all three are held back.
  const jobs::Job after_done = job(jobs::JobStatus::pending, 1'000, 1, {done.id});
  const jobs::Job after_failed = job(jobs::JobStatus::pending, 1'000, 1, {failed.id});
  const jobs::Job after_paused = job(jobs::JobStatus::pending, 1'000, 1, {paused.id});
  const jobs::Job after_missing = job(jobs::JobStatus::pending, 1'000, 1, {"job_000000000000"});
  const jobs::Job without_plan = job(jobs::JobStatus::pending, 1'000, std::nullopt);
  const jobs::Job empty_plan = job(jobs::JobStatus::pending, 1'000, 0);
  // Quiet for just as long as the others, but it waits for the user, so a worker is not started.
  const jobs::Job waiting = job(jobs::JobStatus::waiting_user, 1'000);
  // The window is far larger than the number of jobs, so a job left out was left out by a rule and
  // not for want of a place.
  window = 100;

  now.reset();
  EXPECT_TRUE(orchestrator_drive_pass(tick).empty()) << "a clock before 1970 starts nothing";
  now = 1'800'000'100;
  const auto started = orchestrator_drive_pass(tick);
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
            (std::set<std::string>{at_30.id, after_done.id, empty_plan.id}));
  // The guard ends with the test body, before TearDown locks the same mutex.
  std::lock_guard lock(orchestrator_in_flight().mutex);
  EXPECT_EQ(orchestrator_in_flight().ids, std::set<std::string>(started.begin(), started.end()));
}

TEST_F(OrchestratorTicks, AFinishedJobTellsItsChatOnceAndTheWindowsOnce) {
  const jobs::Job finished = chat_job(jobs::JobStatus::done, "chat-1");
  // An empty chat id is treated like none: no post and no event.
  chat_job(jobs::JobStatus::done, "");
  job(jobs::JobStatus::failed, clock);  // no chat at all
  // The first pass queues and delivers the notice. The other two find it marked as delivered,
  // which is what keeps posts and events at one.
  for (int i = 0; i < 3; ++i) orchestrator_handoff_pass(tick);
  const std::string message = "\u2713 Background task \u201cweekly report\u201d finished.";
  EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"chat-1", message}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zorvik:task-handoff");
  EXPECT_EQ(events[0].second,
            R"({"jobId":")" + finished.id + R"(","chatId":"chat-1","kind":"Done","message":")" + message + R"("})");
  const jobs::Job after = stored(finished);
  ASSERT_EQ(after.handoffQueue.size(), 1u);
  EXPECT_EQ(after.handoffQueue[0].kind, jobs::HandoffKind::done);
  EXPECT_TRUE(after.handoffQueue[0].delivered);
  // The notice carries the tick's time, which is 100 seconds after the store's clock in this test.
  EXPECT_EQ(after.handoffQueue[0].ts, *now);
}

TEST_F(OrchestratorTicks, NoticesSayWhatTheJobNeedsAndWaitForAChatThatCannotBeWrittenYet) {
  // The waiting reason decides the kind of notice: this one, with CONFIRM in capitals, asks for
  // approval, while the folder question below asks for input. With no label the text falls back to
  // the job's short label.
  const jobs::Job approval =
      chat_job(jobs::JobStatus::waiting_user, "chat-a", "Please CONFIRM the deletion of 3 files", std::nullopt);
  const jobs::Job question = chat_job(jobs::JobStatus::waiting_user, "chat-q", "  Which folder should I use? ");
  jobs::Job failed = chat_job(jobs::JobStatus::failed, "chat-gone");
  failed.summary = "   ";
  failed.progress = "step 2 of 3";
  ASSERT_TRUE(jobs::job_store_save(tick.store, failed));
  // The two errors are handled differently. After io the notice stays queued for a later pass;
  // after not_found it is marked as delivered, since no chat is left to take it.
  chat_errors.emplace("chat-q", Error{"io", "disk full"});
  chat_errors.emplace("chat-gone", Error{"not_found", "no chat"});

  orchestrator_handoff_pass(tick);
  const std::string approval_text = "\u23f8 Background task \u201c" + jobs::job_short_label(approval) +
                                    "\u201d needs your approval to proceed. Please CONFIRM the deletion of 3 files";
  EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"chat-a", approval_text}}));
  // The windows hear of a notice only once its chat has accepted it, so the two refused posts emit
  // nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].second.find(R"("kind":"NeedsApproval")"), std::string::npos);
  const jobs::Job gone = stored(failed);
  ASSERT_EQ(gone.handoffQueue.size(), 1u);
  EXPECT_TRUE(gone.handoffQueue[0].delivered) << "a deleted chat is nobody to tell";
  EXPECT_EQ(gone.handoffQueue[0].message, "\u26a0 Background task \u201cweekly report\u201d couldn't be completed.")
      << "a blank summary gives no suffix, and the progress is not tried";
  const jobs::Job waiting = stored(question);
  ASSERT_EQ(waiting.handoffQueue.size(), 1u);
  EXPECT_FALSE(waiting.handoffQueue[0].delivered);

  chat_errors.clear();
  orchestrator_handoff_pass(tick);
  // Only the question is sent again; the approval and the notice for the missing chat were settled
  // in the first pass. Its text has also lost the spaces around the reason.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], (std::pair<std::string, std::string>{
                          "chat-q",
                          "\u23f8 Background task \u201cweekly report\u201d needs your input to continue. Which "
                          "folder should I use?"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].second.find(R"("kind":"NeedsInput")"), std::string::npos);
  EXPECT_TRUE(stored(question).handoffQueue[0].delivered);
}

TEST_F(OrchestratorTicks, ANoticeLandsInTheJobsSavedChatAndAGoneChatGetsNothing) {
  // HOME has to point into the temporary folder before chats_dir is asked for, so that the chat
  // files are written there.
  ScopedEnv home("HOME", temp.path().string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  auto folder = chats::chats_dir();
  ASSERT_TRUE(folder) << folder.error().message;
  const chats::Chat chat{"chat-1", "Plans", std::nullopt, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", {}};
  ASSERT_TRUE(chats::write_chat_file(*folder / "chat-1.json", chat));
  const jobs::Job finished = chat_job(jobs::JobStatus::done, "chat-1");
  const jobs::Job orphan = chat_job(jobs::JobStatus::done, "chat-gone");
  // The real poster replaces the recording one, so this test looks at the chat file and posts
  // stays empty.
  tick.post_to_chat = post_notice_to_chat;
  orchestrator_handoff_pass(tick);

  const jobs::Job told = stored(finished);
  ASSERT_EQ(told.handoffQueue.size(), 1u);
  EXPECT_TRUE(told.handoffQueue[0].delivered);
  auto saved = chats::read_chat_file(*folder / "chat-1.json");
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->messages.size(), 1u);
  EXPECT_EQ(saved->messages[0].role, "assistant");
  EXPECT_EQ(saved->messages[0].text, told.handoffQueue[0].message);
  // The message and the chat share one time, and the next check shows that it moved on from the
  // old one; the title is kept.
  EXPECT_EQ(saved->messages[0].ts, saved->updatedAt);
  EXPECT_NE(saved->updatedAt, chat.updatedAt);
  EXPECT_EQ(saved->title, "Plans");

  const jobs::Job gone = stored(orphan);
  ASSERT_EQ(gone.handoffQueue.size(), 1u);
  EXPECT_TRUE(gone.handoffQueue[0].delivered) << "a deleted chat is nobody to tell";
  // Posting to a missing chat must not create a file for it.
  EXPECT_EQ(zorvik::test::names_in(*folder), std::vector<std::string>{"chat-1.json"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].second.find(R"("chatId":"chat-1")"), std::string::npos);

  // Delivered once: the next pass writes nothing more.
  orchestrator_handoff_pass(tick);
  // A chat that cannot be read gives an empty one with no messages, so a failed read fails this
  // check as well.
  EXPECT_EQ(chats::read_chat_file(*folder / "chat-1.json").value_or(chats::Chat{}).messages.size(), 1u);
}

}  // namespace
}  // namespace zorvik::agent
