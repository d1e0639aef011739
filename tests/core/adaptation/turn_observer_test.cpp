// Turn fingerprints and the miner state: the content words of a request, the buckets, the one
// line per counted turn, the counter's file in every state it can be found in, and turns that
// end at the same moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/turn_observer.h"

namespace zorvik::adaptation {
namespace {

namespace fs = std::filesystem;

class TurnFingerprints : public test::AdaptationHome {
 protected:
  fs::path log() const { return adaptation() / "turn-log.jsonl"; }
  fs::path state() const { return adaptation() / "miner-state.json"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  Json state_json() const { return Json::parse(zorvik::test::read_text_file(state())); }
};

TEST_F(TurnFingerprints, ContentWordsOfRequests) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::string cyrillic = "\u043f\u0440\u0438\u0432\u0435\u0442\u044b";  // seven letters, 14 bytes
  const std::vector<Case> cases = {
      {"ok thanks", {}},
      {"hi", {}},
      {"Please deploy the Billing service to staging at 10:30 via docs/plan.md",
       {"deploy", "service", "staging", "via"}},
      {"Deploy deploy DEPLOY", {"deploy"}},
      {"abc123 release2024", {"abc123"}},
      {"r\u00e9sum\u00e9 " + cyrillic, {"r\u00e9sum\u00e9"}},
      {"alpha bravo charlie delta echo foxtrot", {"alpha", "bravo", "charlie", "delta", "echo"}},
      {"open file.txt with node.js, e.g. now", {"open"}},
      {"done. .net works", {"done", "net", "works"}},
      {"mail bob@example.com about it", {"mail", "about"}},
      {"don't re-run the build_step", {"don't", "re-run", "build_step"}},
      {"\u00c9cole \u00c9tudiant", {"\u00e9cole"}},  // a capital after the first word is a name
  };
  for (const auto& c : cases) EXPECT_EQ(turn_content_words(c.text), c.words) << c.text;
}

TEST_F(TurnFingerprints, PlainWordsAndBucketEdges) {
  struct Piece {
    std::string piece;
    bool plain;
  };
  for (const auto& [piece, plain] : std::vector<Piece>{{"file.txt", false},
                                                       {"1.2.3", false},
                                                       {"e.g.", false},
                                                       {"node.js", false},
                                                       {"done.", true},
                                                       {".net", true},
                                                       {"10:30", true},
                                                       {"a/b", false},
                                                       {"c:\\x", false},
                                                       {"https://x", false},
                                                       {"me@x", false}})
    EXPECT_EQ(is_plain_word(piece), plain) << piece;

  for (const auto& [ms, bucket] : std::vector<std::pair<std::uint64_t, std::string>>{
           {4'999, "fast"}, {5'000, "normal"}, {59'999, "normal"}, {60'000, "slow"}})
    EXPECT_EQ(duration_bucket(ms), bucket) << ms;
  // Characters, not bytes: two-byte characters.
  const auto text = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  for (const auto& [n, bucket] : std::vector<std::pair<std::size_t, std::string>>{
           {199, "short"}, {200, "medium"}, {1'999, "medium"}, {2'000, "long"}})
    EXPECT_EQ(reply_size_bucket(text(n)), bucket) << n;
}

TEST_F(TurnFingerprints, ACountedTurnAppendsOneLineAndCountsIt) {
  ASSERT_TRUE(record_turn_fingerprint("ok thanks", "", 10, true));
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(fs::exists(state()));

  ASSERT_TRUE(record_turn_fingerprint("Please deploy the Billing service", std::string(250, 'x'), 7'000, false));
  ASSERT_TRUE(record_turn_fingerprint("deploy again", "", 1, true));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  const OrderedJson first = OrderedJson::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "tokens", "replySize", "durationBucket", "success"}));
  EXPECT_EQ(first["tokens"], (std::vector<std::string>{"deploy", "service"}));
  EXPECT_EQ(first["replySize"], "medium");
  EXPECT_EQ(first["durationBucket"], "normal");
  EXPECT_EQ(first["success"], false);
  EXPECT_EQ(first["ts"].get<std::string>().size(), 20u);
  EXPECT_EQ(lines[0], json_text(first));  // compact

  EXPECT_EQ(zorvik::test::read_text_file(state()),
            "{\n  \"lastMinedAt\": null,\n  \"turnsObserved\": 2,\n  \"turnsAtLastTrigger\": 0\n}");
  EXPECT_EQ(file_names(adaptation()), (std::vector<std::string>{"miner-state.json", "turn-log.jsonl"}));
}

TEST_F(TurnFingerprints, TheMinerStateIsPreservedOrStartedOver) {
  fs::create_directories(adaptation());
  struct Case {
    std::string stored;
    Json after;
  };
  const std::vector<Case> cases = {
      {R"({"lastMinedAt":"2026-01-02T03:04:05Z","turnsObserved":41,"turnsAtLastTrigger":7,"other":1})",
       Json{{"lastMinedAt", "2026-01-02T03:04:05Z"}, {"turnsObserved", 42}, {"turnsAtLastTrigger", 7}}},
      {R"({"turnsObserved":1,"turnsAtLastTrigger":2})",
       Json{{"lastMinedAt", nullptr}, {"turnsObserved", 2}, {"turnsAtLastTrigger", 2}}},
      {R"({"turnsObserved":18446744073709551615,"turnsAtLastTrigger":0})",
       Json{{"lastMinedAt", nullptr}, {"turnsObserved", 18446744073709551615ull}, {"turnsAtLastTrigger", 0}}},
      // Not a state: a counter missing, a key twice, text after the object, not JSON.
      {R"({"turnsObserved":5})", Json{{"lastMinedAt", nullptr}, {"turnsObserved", 1}, {"turnsAtLastTrigger", 0}}},
      {R"({"turnsObserved":5,"turnsObserved":6,"turnsAtLastTrigger":0})",
       Json{{"lastMinedAt", nullptr}, {"turnsObserved", 1}, {"turnsAtLastTrigger", 0}}},
      {R"({"turnsObserved":5,"turnsAtLastTrigger":0} x)",
       Json{{"lastMinedAt", nullptr}, {"turnsObserved", 1}, {"turnsAtLastTrigger", 0}}},
      {"garbage", Json{{"lastMinedAt", nullptr}, {"turnsObserved", 1}, {"turnsAtLastTrigger", 0}}},
  };
  for (const auto& c : cases) {
    zorvik::test::write_private_file(state(), c.stored);
    ASSERT_TRUE(record_turn_fingerprint("deploy", "", 1, true)) << c.stored;
    EXPECT_EQ(state_json(), c.after) << c.stored;
    EXPECT_FALSE(fs::exists(adaptation() / "miner-state.json.tmp"));
  }

  // A state that is not UTF-8 cannot be read: the line is written, the count fails.
  zorvik::test::write_private_file(state(), "{\"turnsObserved\":\xff}");
  const std::size_t before = log_lines().size();
  auto recorded = record_turn_fingerprint("deploy", "", 1, true);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code, "io");
  EXPECT_EQ(log_lines().size(), before + 1);
}

TEST_F(TurnFingerprints, TurnsEndingTogetherAreEachLoggedAndCounted) {
  constexpr int kTurns = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i)
    threads.emplace_back(
        [i] { EXPECT_TRUE(record_turn_fingerprint("deploy service " + std::to_string(i), "", 1, true)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(state_json()["turnsObserved"], kTurns);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTurns));
  for (const auto& line : lines) EXPECT_EQ(Json::parse(line)["tokens"].size(), 2u) << line;
}

TEST_F(TurnFingerprints, WithoutAHomeTheFingerprintFailsAndTheDetectorStillRuns) {
  zorvik::test::ScopedEnv no_home("HOME", std::nullopt);
  zorvik::test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  auto recorded = record_turn_fingerprint("deploy", "", 1, true);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code, "io");
  EXPECT_EQ(recorded.error().message, "neither HOME nor USERPROFILE is set");

  ::testing::internal::CaptureStderr();
  observe_turn("this is broken", "ok", 1, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[adaptation] observe_turn failed (ignored): neither HOME nor USERPROFILE is set\n");
  // The detector saw the turn: a second signal now reports.
  EXPECT_TRUE(detect_frustration("wtf", "ok").has_value());
}

}  // namespace
}  // namespace zorvik::adaptation
