// The commands on running turns: a stop counts once and only for an unsealed turn, each stop
// leaves its audit line, progress is null or the record with every key in order, and the
// runtime status is fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "core/agent/commands.h"
#include "core/engine/active_turns.h"
#include "core/engine/turn_progress.h"
#include "core/engine/turn_types.h"
#include "support/test_support.h"

namespace zorvik::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The audit lines of the given kind, waiting a while for lines written beside the reply.
std::vector<Json> audit_lines(const fs::path& home, std::string_view kind, std::size_t expected) {
  // Reads the log up to 200 times with 25 ms between, about five seconds in all, then returns what
  // it has. Running out of time is not reported, so the caller has to check the size.
  std::vector<Json> lines;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each attempt reads the log from its start, so lines kept from the attempt before would be
    // counted twice.
    lines.clear();
    const fs::path log = home / ".zorvik-studio" / "audit.log.jsonl";
    if (fs::exists(log)) {
      std::istringstream in(zorvik::test::read_text_file(log));
      for (std::string line; std::getline(in, line);) {
        Json event = Json::parse(line);
        if (event["kind"] == kind) lines.push_back(std::move(event));
      }
    }
    // Surplus lines end the wait too, and the caller's exact size check then fails on them.
    if (lines.size() >= expected) break;
    std::this_thread::sleep_for(25ms);
  }
  return lines;
}

TEST(AgentCommands, AStopCountsOnceForARunningTurnAndEachLeavesItsAuditLine) {
  zorvik::test::TempDir home;
  zorvik::test::ScopedEnv home_env("HOME", home.path().string());
  auto channel = engine::StopChannel::make();
  // The registry takes the sender and the test keeps the signal, so a stop can be watched arriving
  // on the turn's own side.
  auto registration = engine::active_turns().enter("tx_running", std::move(channel.sender));
  ASSERT_TRUE(registration.has_value());

  // A stop is only a request: the turn stays entered and still counts in remaining_active.
  EXPECT_EQ(json_text(cancel_active_turn_command("tx_running")),
            R"({"turn_id":"tx_running","cancelled":true,"remaining_active":1})");
  EXPECT_EQ(channel.signal.poll(), engine::StopPoll::stop_requested);
  EXPECT_EQ(json_text(cancel_active_turn_command("tx_running")),
            R"({"turn_id":"tx_running","cancelled":false,"remaining_active":1})");
  // Ids match exactly. The leading space and the capitals make this a different id, and the reply
  // echoes it as given.
  EXPECT_EQ(json_text(cancel_active_turn_command(" TX_running")),
            R"({"turn_id":" TX_running","cancelled":false,"remaining_active":1})");

  auto lines = audit_lines(home.path(), "agent.turn.cancelled", 3);
  ASSERT_EQ(lines.size(), 3u);
  // The lines may land in any order, so they are compared as a multiset, which still tells one
  // copy from two.
  std::multiset<std::string> summaries;
  for (const auto& line : lines) {
    summaries.insert(line["summary"].get<std::string>());
    EXPECT_EQ(line["severity"], "info");
    EXPECT_EQ(line["surface"], "overlay");
    EXPECT_EQ(line["details"]["remaining_active"], 1);
  }
  EXPECT_EQ(summaries, (std::multiset<std::string>{"User stopped turn tx_running",
                                                   "Stop request for turn tx_running (no matching active turn)",
                                                   "Stop request for turn  TX_running (no matching active turn)"}));
}

TEST(AgentCommands, ProgressIsNullOrTheWholeRecordAndTheStatusIsFixed) {
  EXPECT_EQ(json_text(turn_progress_command("tx_unknown")), "null");

  engine::register_turn_progress("tx_progress");
  engine::progress_set_phase("tx_progress", "executing");
  // The ordered type keeps keys as they were inserted, which gives the comparison of their order a
  // meaning.
  const OrderedJson progress = turn_progress_command("tx_progress");
  std::vector<std::string> keys;
  for (auto it = progress.begin(); it != progress.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"turnId", "startedAtMs", "updatedAtMs", "iteration", "toolCallsAttempted",
                                            "toolCallsExecuted", "checkpoints", "phase", "lastTool", "lastStatus",
                                            "modelState", "modelWrittenChars", "steps", "stepsOmitted", "notes"}));
  EXPECT_EQ(progress["phase"], "executing");
  // A field with no value yet is present as null, not left out of the record.
  EXPECT_TRUE(progress["lastTool"].is_null());
  EXPECT_TRUE(progress["steps"].is_array());
  // Progress is kept by turn id outside the test, so the record is removed rather than left for
  // later tests in the process.
  engine::remove_turn_progress("tx_progress");

  EXPECT_EQ(json_text(runtime_status_reply()),
            R"({"backend":"agent_session","message":"AgentSession-only runtime ready","ready":true})");
}

}  // namespace
}  // namespace zorvik::agent
