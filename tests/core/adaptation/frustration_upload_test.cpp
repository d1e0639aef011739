// The frustration signal posted by the real curl to a loopback TLS server that records what
// arrives: one POST of the report's ids and times with the keys in byte order and no text of the
// turn, nothing while sharing is off or the web API has no address, and the one line a failure
// leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/sharing_settings.h"
#include "core/adaptation/turn_observer.h"
#include "core/model/curl_model_transport.h"
#include "support/loopback_tls_server.h"

namespace zorvik::adaptation {
namespace {

namespace fs = std::filesystem;

class FrustrationUpload : public test::AdaptationHome {
 protected:
  int status = 201;
  std::chrono::milliseconds answer_after{0};
  std::atomic<int> answered{0};
  zorvik::test::LoopbackTlsServer server{[this](zorvik::test::ServerExchange& exchange) {
    std::this_thread::sleep_for(answer_after);
    ++answered;
    exchange.send_whole(status, "application/json", "{}");
  }};
  zorvik::test::TrustedCa trust{server.ca_pem()};
  zorvik::test::ScopedEnv web_api{"ZORVIK_WEB_API_URL", server.url("")};

  // The owner has agreed to sharing, as the settings page records it.
  void SetUp() override {
    test::AdaptationHome::SetUp();
    ASSERT_TRUE(update_skills_settings([](SkillSettings& s) { s.shareConsentedAt = "2026-01-01T00:00:00Z"; }));
  }
  void TearDown() override { model::test_seams::set_curl_program(std::nullopt); }

  // A reporting pair of turns; answers what they wrote to standard error.
  std::string observe_reporting_pair() {
    ::testing::internal::CaptureStderr();
    observe_turn("Try again with the Quarterly numbers", "Here are the numbers", 1'200, true);
    observe_turn("please try harder", "Something went wrong while reading", 70'000, false);
    test_seams::wait_for_frustration_uploads();
    return ::testing::internal::GetCapturedStderr();
  }
  bool source_id_exists() const { return fs::exists(skills() / "source-id.json"); }
};

TEST_F(FrustrationUpload, AReportIsPostedOnceWithItsIdsAndNoTextOfTheTurn) {
  EXPECT_EQ(observe_reporting_pair(), "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, std::string(kFrustrationSignalPath));
  EXPECT_EQ(request.header("content-type"), "application/json");

  const OrderedJson body = OrderedJson::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "context", "matchedPatterns", "osFamily", "schemaVersion",
                                            "severity", "sourceUserId"}));
  EXPECT_EQ(body["appVersion"], std::string(kAppVersion));
  EXPECT_EQ(body["osFamily"], "linux");
  EXPECT_EQ(body["schemaVersion"], 1);
  EXPECT_EQ(body["severity"], "medium");
  EXPECT_EQ(body["matchedPatterns"], (std::vector<std::string>{"user.try_again", "bot.generic_apology"}));
  ASSERT_EQ(body["context"].size(), 2u);
  std::vector<std::string> item_keys;
  for (const auto& [key, value] : body["context"][1].items()) item_keys.push_back(key);
  EXPECT_EQ(item_keys, (std::vector<std::string>{"matched", "ts"}));
  EXPECT_EQ(body["context"][1]["matched"], (std::vector<std::string>{"user.try_again", "bot.generic_apology"}));
  EXPECT_TRUE(body["context"][1]["ts"].is_number_unsigned());
  // The first report minted the id the body carries.
  auto stored = load_or_mint_skill_source_id();
  ASSERT_TRUE(stored);
  EXPECT_EQ(body["sourceUserId"], stored->sourceUserId);
  EXPECT_EQ(request.body, json_text(Json::parse(request.body)));  // compact, keys in byte order
  for (const char* text : {"Quarterly", "quarterly", "harder", "numbers", "went wrong", "reading"})
    EXPECT_EQ(request.body.find(text), std::string::npos) << text;
}

TEST_F(FrustrationUpload, NothingIsSentOrMintedWhileSharingIsOffOrNotAgreedToOrTheWebApiHasNoAddress) {
  ASSERT_TRUE(update_skills_settings([](SkillSettings& settings) { settings.shareEnabled = false; }));
  EXPECT_EQ(observe_reporting_pair(), "");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(source_id_exists());

  // On from the start, but never agreed to: nothing goes either.
  ASSERT_TRUE(update_skills_settings([](SkillSettings& settings) {
    settings.shareEnabled = true;
    settings.shareConsentedAt.reset();
  }));
  test_seams::clear_frustration_window();
  EXPECT_EQ(observe_reporting_pair(), "");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(source_id_exists());
  ASSERT_TRUE(update_skills_settings([](SkillSettings& s) { s.shareConsentedAt = "2026-01-01T00:00:00Z"; }));

  ASSERT_TRUE(update_skills_settings([](SkillSettings& settings) { settings.shareEnabled = true; }));
  zorvik::test::ScopedEnv unset("ZORVIK_WEB_API_URL", std::nullopt);
  model::test_seams::set_curl_program("/nonexistent/curl");
  test_seams::clear_frustration_window();
  EXPECT_EQ(observe_reporting_pair(),
            "[frustration] post failed (ignored): the web API (ZORVIK_WEB_API_URL) is not configured in this "
            "installation\n");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(source_id_exists());
}

TEST_F(FrustrationUpload, TheServiceAnswerIsIgnoredAndAFailureIsOneLine) {
  status = 500;
  EXPECT_EQ(observe_reporting_pair(), "");
  EXPECT_EQ(server.requests().size(), 1u);

  model::test_seams::set_curl_program("/nonexistent/curl");
  const std::string err = observe_reporting_pair();
  EXPECT_TRUE(err.starts_with("[frustration] post failed (ignored): post: curl spawn: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);  // one line for each reporting turn

  model::test_seams::set_curl_program(std::nullopt);
  zorvik::test::write_private_file(skills() / "settings.json", R"({"shareEnabled":null})");
  EXPECT_TRUE(
      observe_reporting_pair().starts_with("[frustration] post failed (ignored): read skills settings: parse: "));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The reply of a turn does not wait for the web API: the signal is posted beside it.
TEST_F(FrustrationUpload, ASlowWebApiDoesNotHoldTheTurnBack) {
  answer_after = std::chrono::seconds(3);
  observe_turn("Try again with the Quarterly numbers", "Here are the numbers", 1'200, true);
  observe_turn("please try harder", "Something went wrong while reading", 70'000, false);
  EXPECT_EQ(answered.load(), 0);
  test_seams::wait_for_frustration_uploads();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zorvik::adaptation
