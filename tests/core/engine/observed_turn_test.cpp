// A whole turn through the turn core against the scripted model proxy is observed after the
// engine returns: its fingerprint is the turn log's last line and the miner state counts it, and
// nothing on standard error says the observer is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/agent/turn_core.h"
#include "core/engine/whole_turn_home.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using ObservedTurn = test::WholeTurnHome;

TEST_F(ObservedTurn, AFinishedTurnLeavesItsFingerprintAndIsCounted) {
  const fs::path adaptation = data() / "adaptation";
  fs::create_directories(adaptation);
  zorvik::test::write_private_file(adaptation / "miner-state.json",
                                   R"({"lastMinedAt":null,"turnsObserved":4,"turnsAtLastTrigger":0})");
  proxy.script({{test::kPlanWithoutTools}, {test::kRespond}, {test::answer("Deployed.")}});
  agent::TurnRequest request;
  request.prompt = "Please deploy the Billing service to staging at 10:30 via docs/plan.md";
  request.session_id = "session-1";
  request.turn_id = "turn-observed";
  request.provenance = desktop_turn(request.prompt, "turn-observed").provenance;

  ::testing::internal::CaptureStderr();
  auto result = agent::send_turn_core(std::move(request), agent::session_engine_runner(zorvik::test::program_broker()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "Deployed.");
  EXPECT_EQ(err.find("not available in this build"), std::string::npos) << err;
  EXPECT_EQ(err.find("[adaptation]"), std::string::npos) << err;

  std::ifstream in(adaptation / "turn-log.jsonl");
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  const OrderedJson fingerprint = OrderedJson::parse(last);
  std::vector<std::string> keys;
  for (const auto& [key, value] : fingerprint.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "tokens", "replySize", "durationBucket", "success"}));
  EXPECT_EQ(fingerprint["tokens"], (std::vector<std::string>{"deploy", "service", "staging", "via"}));
  EXPECT_EQ(fingerprint["replySize"], "short");
  EXPECT_EQ(fingerprint["success"], true);
  const Json state = Json::parse(zorvik::test::read_text_file(adaptation / "miner-state.json"));
  EXPECT_EQ(state["turnsObserved"], 5);
  // A turn without signs of frustration sends nothing to the web API.
  EXPECT_EQ(proxy.frustration_signals(), 0u);
}

}  // namespace
}  // namespace zorvik::engine
