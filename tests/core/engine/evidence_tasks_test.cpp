// The evidence tasks on the blocking pool: a write within the deadline is awaited, a slower one
// is given up at the deadline and still lands on disk, and the writer's own refusal comes through.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/engine/evidence_tasks.h"
#include "core/engine/evidence_test_home.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::EvidenceHome;

// The task delay is process-wide; every test leaves it at zero.
struct TaskDelay {
  explicit TaskDelay(std::chrono::milliseconds delay) { test_seams::set_evidence_task_delay(delay); }
  ~TaskDelay() { test_seams::set_evidence_task_delay(std::chrono::milliseconds(0)); }
};

bool appears_within(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

TEST(EvidenceTasks, AcceptedWriteWithinTheDeadlineGivesTheEvidence) {
  EvidenceHome env;
  auto done = persist_accepted_within_deadline(env.inputs("turn-fast"));
  ASSERT_EQ(done.kind, AcceptedPersistenceKind::written) << done.message;
  ASSERT_TRUE(done.evidence.has_value());
  EXPECT_EQ(done.evidence->accepted_path, env.root() / "turn-fast.agent-session-accepted-v1.json");
  EXPECT_TRUE(fs::exists(done.evidence->accepted_path));

  // The writer's own refusal is a task error, not a lost task.
  AcceptedInputs bad = env.inputs("turn bad");
  auto refused = persist_accepted_within_deadline(bad);
  EXPECT_EQ(refused.kind, AcceptedPersistenceKind::task_error);
  EXPECT_EQ(refused.message, "turn evidence identifier is invalid");
}

TEST(EvidenceTasks, SlowAcceptedWriteMissesTheDeadlineAndStillFinishes) {
  EvidenceHome env;
  TaskDelay delay(std::chrono::milliseconds(2500));
  const auto start = Clock::now();
  auto late = persist_accepted_within_deadline(env.inputs("turn-slow"));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(late.kind, AcceptedPersistenceKind::deadline_passed);
  EXPECT_FALSE(late.evidence.has_value());
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(2400));
  EXPECT_TRUE(appears_within(env.root() / "turn-slow.agent-session-accepted-v1.json", std::chrono::seconds(3)));
}

TEST(EvidenceTasks, TerminalCommitReportsTheDeadlineOrTheWritersFailure) {
  EvidenceHome env;
  auto accepted = persist_accepted_within_deadline(env.inputs("turn-end"));
  ASSERT_EQ(accepted.kind, AcceptedPersistenceKind::written) << accepted.message;
  TerminalInputs in;
  in.evidence = *accepted.evidence;
  in.status = TurnStatus::failed;
  in.error_code = "host_eligibility_empty";

  TerminalInputs wrong_key = in;
  wrong_key.evidence.verifying_key = "AAAA";
  auto refused = commit_terminal_record(wrong_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "strict device identity changed during the turn");

  {
    TaskDelay delay(std::chrono::milliseconds(2500));
    auto late = commit_terminal_record(in);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, "terminal turn durability deadline exceeded");
  }
  EXPECT_TRUE(appears_within(in.evidence.terminal_path, std::chrono::seconds(3)));
  // The record that landed late is this turn's: committing the same outcome again succeeds.
  EXPECT_TRUE(commit_terminal_record(in).has_value());
}

}  // namespace
}  // namespace zorvik::engine
