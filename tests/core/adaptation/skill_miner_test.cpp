// The skill miner over fixture turn logs with explicit days: which cluster a pass picks, the
// derived skill's texts (one compared byte for byte with a checked-in file), the redaction
// scanners, and what a whole pass installs, records and logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/sharing_settings.h"
#include "core/adaptation/skill_miner.h"

namespace zorvik::adaptation {
namespace {

namespace fs = std::filesystem;

// One turn-log line of the given day (1-28 of March 2026) and minute.
std::string log_line(int day, const std::vector<std::string>& tokens, bool success = true, int minute = 0) {
  OrderedJson line = OrderedJson::object();
  line["ts"] = fmt::format("2026-03-{:02}T10:{:02}:00Z", day, minute % 60);
  line["tokens"] = tokens;
  line["replySize"] = "short";
  line["durationBucket"] = "fast";
  line["success"] = success;
  return json_text(line) + "\n";
}

// `count` lines of the tokens spread over `days` days from `first_day`, the first `successes` successful.
std::string repeated(const std::vector<std::string>& tokens, int count, int days, int successes, int first_day = 1) {
  std::string text;
  for (int i = 0; i < count; ++i) text += log_line(first_day + i % days, tokens, i < successes, i);
  return text;
}

std::vector<TurnFingerprint> fingerprints_of(const std::string& log) { return parse_turn_log(log); }

std::optional<std::string> chosen_key(const std::string& log, const std::map<std::string, std::string>& seen = {}) {
  const auto clusters = cluster_fingerprints(fingerprints_of(log));
  const auto chosen = choose_candidate(clusters, seen);
  if (!chosen) return std::nullopt;
  return cluster_key(clusters[*chosen]);
}

TEST(SkillMinerChoice, WhichClusterQualifiesAndWins) {
  const std::vector<std::string> report = {"report", "invoice"};
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"ten on two days", repeated(report, 10, 2, 10), std::nullopt},
      {"an eleventh on a third day", repeated(report, 10, 2, 10) + log_line(9, report), "invoice,report"},
      {"nine never", repeated(report, 9, 9, 9), std::nullopt},
      {"half the words join",
       repeated({"alpha", "bravo", "charlie"}, 5, 5, 5) + repeated({"alpha", "bravo", "delta"}, 5, 5, 5),
       "alpha,bravo,charlie"},
      {"less than half starts another cluster",
       repeated({"alpha", "bravo", "charlie"}, 5, 5, 5) + repeated({"alpha", "echo", "foxtrot"}, 5, 5, 5),
       std::nullopt},
      {"empty tokens are ignored", repeated(report, 9, 3, 9) + repeated({}, 5, 5, 5), std::nullopt},
      {"equal scores: the later cluster", repeated({"alpha"}, 10, 3, 10) + repeated({"bravo"}, 10, 3, 10), "bravo"},
      {"the higher score", repeated({"alpha"}, 12, 3, 12) + repeated({"bravo"}, 10, 3, 10), "alpha"},
      {"the rate counts at least 0.1", repeated({"alpha"}, 12, 3, 0) + repeated({"bravo"}, 10, 3, 1), "alpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_key(c.log), c.key) << c.name;

  EXPECT_EQ(chosen_key(repeated(report, 12, 3, 12), {{"invoice,report", "skipped_disabled"}}), std::nullopt);
}

TEST(SkillMinerChoice, TheTurnLogKeepsTheNewestThirtyThousandParsableLines) {
  std::string log = log_line(1, {"oldest"});
  log += "not json\n\n   \r\n{\"ts\":\"x\"}\n";
  for (int i = 0; i < 30'000; ++i) log += log_line(2, {"word" + std::to_string(i % 7)});
  log.pop_back();  // the last line without its line feed
  log += "\r";
  const auto fingerprints = fingerprints_of(log);
  ASSERT_EQ(fingerprints.size(), 30'000u);
  EXPECT_EQ(fingerprints.front().tokens, (std::vector<std::string>{"word0"}));
  EXPECT_EQ(fingerprints.back().tokens, (std::vector<std::string>{"word" + std::to_string(29'999 % 7)}));
  EXPECT_EQ(parse_turn_log(log_line(1, {"a"}) + log_line(1, {"b"}), 1).front().tokens, (std::vector<std::string>{"b"}));
}

// The plain first-fit scan over every cluster in creation order, as the index must reproduce it.
std::vector<RequestCluster> first_fit_by_scan(const std::vector<TurnFingerprint>& fingerprints) {
  std::vector<RequestCluster> clusters;
  for (const auto& fingerprint : fingerprints) {
    if (fingerprint.tokens.empty()) continue;
    const std::set<std::string> words(fingerprint.tokens.begin(), fingerprint.tokens.end());
    RequestCluster* taker = nullptr;
    for (auto& cluster : clusters) {
      const std::set<std::string> seeds(cluster.tokens.begin(), cluster.tokens.end());
      std::size_t both = 0;
      for (const auto& word : words) both += seeds.count(word);
      if (2 * both >= seeds.size() + words.size() - both) {
        taker = &cluster;
        break;
      }
    }
    if (taker != nullptr) {
      ++taker->occurrences;
      continue;
    }
    clusters.push_back(RequestCluster{fingerprint.tokens, {}, fingerprint.ts, fingerprint.ts, 1, 0});
  }
  return clusters;
}

TEST(SkillMinerChoice, TheWordIndexClustersExactlyAsTheFirstFitScan) {
  // Small sets over a small vocabulary: many fingerprints fit several clusters at once.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string log;
  for (int i = 0; i < 3'000; ++i) {
    std::vector<std::string> tokens;
    const int count = static_cast<int>(next() % 5);  // 0 to 4 words, duplicates allowed
    for (int w = 0; w < count; ++w) tokens.push_back("w" + std::to_string(next() % 12));
    log += log_line(1 + i % 28, tokens, true, i);
  }
  const auto fingerprints = fingerprints_of(log);
  const auto indexed = cluster_fingerprints(fingerprints);
  const auto scanned = first_fit_by_scan(fingerprints);
  ASSERT_EQ(indexed.size(), scanned.size());
  ASSERT_GT(indexed.size(), 20u);
  for (std::size_t i = 0; i < indexed.size(); ++i) {
    EXPECT_EQ(indexed[i].tokens, scanned[i].tokens) << i;
    EXPECT_EQ(indexed[i].occurrences, scanned[i].occurrences) << i;
  }
}

TEST(SkillMinerTexts, NamesTopicsRatesAndTheTemplate) {
  auto clusters = cluster_fingerprints(
      fingerprints_of(repeated({"report", "invoice"}, 12, 3, 7, 2) + log_line(9, {"invoice", "report"})));
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(cluster_key(clusters[0]), "invoice,report");
  EXPECT_EQ(clusters[0].tokens, (std::vector<std::string>{"report", "invoice"}));
  clusters[0].occurrences = 12;  // the golden file's counts: 7 of 12
  const DerivedSkill skill = derive_skill(clusters[0]);
  EXPECT_EQ(skill.name, "derived-invoice-report");
  EXPECT_EQ(skill.topics, "invoice, report");
  EXPECT_EQ(skill.description, "Auto-derived from recurring local usage (12 times across 4 days).");
  EXPECT_EQ(success_rate_text(2, 16), "12");
  EXPECT_EQ(success_rate_text(3, 20), "15");
  EXPECT_EQ(success_rate_text(7, 12), "58");
  EXPECT_EQ(success_rate_text(1, 8), "12");  // 12.5
  EXPECT_EQ(success_rate_text(7, 8), "88");  // 87.5

  RequestCluster golden = clusters[0];
  golden.days = {"2026-03-02", "2026-03-03", "2026-03-04"};
  golden.first_seen = "2026-03-02T10:00:00Z";
  golden.last_seen = "2026-03-09T10:00:00Z";
  golden.successes = 7;
  EXPECT_EQ(derive_skill(golden).content,
            zorvik::test::read_text_file(fs::path(ZORVIK_SOURCE_DIR) / "tests/core/adaptation/golden" /
                                         "derived-invoice-report.SKILL.md"));

  RequestCluster wide = golden;
  wide.tokens = {std::string(12, 'w') + "\u00e9"};
  for (int i = 0; i < 800; ++i) wide.tokens.push_back("t" + std::to_string(i));
  const std::string content = derive_skill(wide).content;
  EXPECT_EQ(unicode::count_scalars(content), kDerivedSkillMaxChars);
}

TEST(SkillMinerRedaction, EachScannerMatchesItsFormsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string_view> found;
  };
  const std::string t19(19, 'a'), t20(20, 'a');
  const std::vector<Case> cases = {
      {"write to ana.b+x@mail.example.org today", {"email"}},
      {"a@b.c", {}},           // the domain must end in two letters
      {"@example.com", {}},    // "@" first
      {"user@localhost", {}},  // no dot
      {"ping x@host.io", {"email"}},
      {"call (555) 123-4567 now", {"phone"}},
      {"+1 555.123.4567", {"phone"}},
      {"123456789", {}},
      {"123456789012", {"phone"}},  // the scan stops after eleven digits
      {"2026-03-02", {}},
      {"1 2 3 4 5 6 7 8 9 0", {}},  // the separators run past the seventeenth character
      {"sk-" + t19, {}},
      {"sk-" + t20, {"vendor_key"}},
      {"sk-ant-" + t20, {"vendor_key"}},
      {"sk_live_" + t19, {}},
      {"rk_live_" + t20, {"vendor_key"}},
      {"ghp_" + t20, {"vendor_key"}},
      {"ghr_" + t19 + ".", {}},
      {"AKIA" + std::string(20, 'Q'), {"vendor_key"}},
      {"ASIA" + std::string(19, 'Q'), {}},
      {"eyJ" + std::string(10, 'a') + ".eyJ" + std::string(10, 'b') + "." + std::string(10, 'c'), {"jwt"}},
      {"eyJ" + std::string(9, 'a') + ".eyJ" + std::string(10, 'b') + "." + std::string(10, 'c'), {}},
      {"see /Users/ana/x", {"user_folder"}},
      {"see /home/ana", {"user_folder"}},
      {"see C:\\Users\\ana", {"user_folder"}},
      {"see /users/ana and c:\\users\\x and home/ana", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(redaction_matches(c.text), c.found) << c.text;
}

class SkillMinerPass : public test::AdaptationHome {
 protected:
  MinerOptions options{std::chrono::milliseconds(0), [] { return std::string("2026-03-20T08:00:00Z"); }};

  void write_log(const std::string& text) {
    fs::create_directories(adaptation());
    zorvik::test::write_private_file(adaptation() / "turn-log.jsonl", text);
  }
  std::string pass() {
    ::testing::internal::CaptureStderr();
    run_adaptation_miner(options, std::stop_token());
    return ::testing::internal::GetCapturedStderr();
  }
  std::string seen_text() const {
    const fs::path path = adaptation() / "seen-fingerprints.jsonl";
    return fs::exists(path) ? zorvik::test::read_text_file(path) : "";
  }
};

TEST_F(SkillMinerPass, WithSharingOffTheSkillIsInstalledRecordedAndNeverProposedAgain) {
  ASSERT_TRUE(update_skills_settings([](SkillSettings& s) { s.shareEnabled = false; }));
  write_log(repeated({"report", "invoice"}, 12, 3, 7, 2) + log_line(9, {"invoice", "report"}));
  const std::string skill = (skills() / "derived-invoice-report" / "SKILL.md").string();
  EXPECT_EQ(pass(), "[adaptation] installed derived skill locally at " + skill + "\n");
  EXPECT_TRUE(fs::exists(skill));
  EXPECT_EQ(seen_text(), R"({"key":"invoice,report","action":"skipped_disabled","ts":"2026-03-20T08:00:00Z"})"
                         "\n");
  const Json state = Json::parse(zorvik::test::read_text_file(adaptation() / "miner-state.json"));
  EXPECT_EQ(state["lastMinedAt"], "2026-03-20T08:00:00Z");
  EXPECT_FALSE(fs::exists(skills() / "source-id.json"));

  EXPECT_EQ(pass(), "");
  const std::string seen = seen_text();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1);
}

TEST_F(SkillMinerPass, AFailedInstallStillProposesAndAFailedUploadKeepsTheInstall) {
  ASSERT_TRUE(update_skills_settings([](SkillSettings& s) { s.shareConsentedAt = "2026-01-01T00:00:00Z"; }));
  const std::vector<std::string> long_words = {"abcdefghijkl", "bcdefghijklm", "cdefghijklmn", "defghijklmno",
                                               "efghijklmnop"};
  write_log(repeated(long_words, 10, 3, 10));
  const std::string name = "derived-abcdefghijkl-bcdefghijklm-cdefghijklmn-defghijklmno-efghijklmnop";
  const std::string err = pass();
  EXPECT_NE(
      err.find("[adaptation] local install of " + name + " failed: name must be 1..=64 chars (invalid_request)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[adaptation] upload of " + name +
                     " failed, keeping the local install: the web API (ZORVIK_WEB_API_URL) is not configured"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("[adaptation] miner proposed candidate `" + name + "`\n")) << err;
  EXPECT_NE(seen_text().find(R"("action":"local_only")"), std::string::npos);
}

TEST_F(SkillMinerPass, RedactionDropsTheCandidateUntilTheNextStart) {
  write_log(repeated({"5551234567", "invoice"}, 10, 3, 10));
  const std::string line =
      "[adaptation] candidate dropped by on-device redaction (cluster tokens: [\"5551234567\", \"invoice\"])\n";
  EXPECT_EQ(pass(), line);
  EXPECT_EQ(pass(), line);
  EXPECT_EQ(seen_text(), "");
  EXPECT_FALSE(fs::exists(adaptation() / "miner-state.json"));
  EXPECT_FALSE(fs::exists(skills() / "derived-5551234567-invoice"));
}

TEST_F(SkillMinerPass, AMissingLogIsSilentAndAnUnreadableOneFailsThePass) {
  EXPECT_EQ(pass(), "");
  write_log("{\"ts\":\"\xff\"}\n");
  EXPECT_TRUE(pass().starts_with("[adaptation] miner pass failed (ignored): "));
}

}  // namespace
}  // namespace zorvik::adaptation
