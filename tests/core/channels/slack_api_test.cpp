// The Slack Web API client against the loopback Web API under its own name (slack.com over real
// TLS): what a request carries, every kind of answer as the error the callers act on, the bounds
// of the road, the throttling wait, and the emergency stop engaged while Slack holds a post.
#include "core/channels/slack_api.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/input_halt.h"
#include "core/web/host_lookup.h"
#include "support/fake_slack.h"
#include "support/input_halt_reset.h"
#include "support/test_support.h"

namespace zorvik::channels {
namespace {

using namespace std::chrono_literals;

const std::string kSlackToken = "xoxb-1111-2222-CLIENTCANARY";

class SlackApi : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::FakeSlackWebApi fake{kSlackToken, "T0ACME", "UBOT"};
  test::TrustedCa trust{fake.ca_pem()};

  void SetUp() override {
    test::clear_input_halt();
    web::clear_test_resolve_table();
    web::set_test_resolve_entry("slack.com", {{"127.0.0.1"}, true, 0ms, std::nullopt, fake.port()});
    fake.add_im("D1", "U1");
  }
  void TearDown() override {
    web::clear_test_resolve_table();
    test::clear_input_halt();
  }
  Result<void> post(std::string_view text) { return slack_send_text(kSlackToken, "D1", text); }
};

TEST_F(SlackApi, APostCarriesTheTokenOnlyInItsHeaderAndTheTextCleanedWithoutPreviews) {
  ASSERT_TRUE(post("Hello  there <|channel|>final")) << "the fake took it";
  ASSERT_TRUE(post("to=functions.shell_run <|end|>"));
  ASSERT_TRUE(post(""));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat.postMessage");
  EXPECT_EQ(requests[0].header("host"), "slack.com");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kSlackToken);
  EXPECT_TRUE(requests[0].header("content-type").starts_with("application/json"));
  EXPECT_EQ(requests[0].body,
            R"({"channel":"D1","text":"Hello there final","unfurl_links":false,"unfurl_media":false})");
  EXPECT_EQ(fake.posted_texts(), (std::vector<std::string>{"Hello there final", std::string(kMarkupOnlyText), ""}));
  for (const auto& request : requests) EXPECT_EQ(request.target.find(kSlackToken), std::string::npos);

  // A GET carries its query unchanged and no body.
  auto history = slack_web_api_request(kSlackToken, "conversations.history", "channel=D1&limit=50&oldest=1.5");
  ASSERT_TRUE(history) << history.error().message;
  const auto get = fake.requests().back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/conversations.history?channel=D1&limit=50&oldest=1.5");
  EXPECT_EQ(get.header("authorization"), "Bearer " + kSlackToken);
  EXPECT_TRUE(get.body.empty());
}

TEST_F(SlackApi, EveryAnswerBecomesTheErrorItsCallersActOn) {
  struct Case {
    std::string name;
    test::FakeSlackWebApi::Answer answer;
    std::string code;
    std::string message;  // a prefix for the readers' texts
    bool retryable = false;
    std::optional<std::uint64_t> wait;
  };
  const std::vector<Case> cases = {
      {"ok false without a word", {200, R"({"ok":false})"}, "upstream", "chat.postMessage failed"},
      {"posting maps no word", test::FakeSlackWebApi::slack_error("channel_not_found"), "upstream",
       "channel_not_found"},
      {"posting maps no word, auth", test::FakeSlackWebApi::slack_error("invalid_auth"), "upstream", "invalid_auth"},
      {"no ok", {200, R"({"error":"x"})"}, "parse", "chat.postMessage parse: missing field `ok`"},
      {"not JSON", {200, "<html>busy</html>"}, "parse", "chat.postMessage parse: "},
      {"status 500", {500, R"({"ok":false,"error":"fatal_error"})"}, "upstream", "Slack API returned HTTP 500"},
      {"429 with its wait", test::FakeSlackWebApi::throttled("120"), "upstream", "Slack API returned HTTP 429", true,
       120},
      {"429 asks too long", test::FakeSlackWebApi::throttled("9999"), "upstream", "Slack API returned HTTP 429", true,
       300},
      {"429 without a number", test::FakeSlackWebApi::throttled("soon"), "upstream", "Slack API returned HTTP 429",
       true, std::nullopt},
      {"a redirect is refused", {302, "", {"Location: https://slack.com/api/elsewhere"}}, "redirect_forbidden", ""},
      {"4 MiB and one byte", {200, std::string((4u << 20) + 1, ' ')}, "response_too_large", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("chat.postMessage", c.answer);
    auto sent = post("hi");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.code) << sent.error().message;
    EXPECT_TRUE(sent.error().message.starts_with(c.message)) << sent.error().message;
    EXPECT_EQ(sent.error().retryable, c.retryable);
    if (c.wait) {
      EXPECT_EQ(sent.error().details.value_or(Json())[std::string(kRetryAfterDetail)], *c.wait);
    } else if (c.retryable) {
      EXPECT_FALSE(sent.error().details.has_value());
    }
    EXPECT_EQ(sent.error().message.find(kSlackToken), std::string::npos);
  }
}

TEST(SlackApiWords, TheMappingSortsSlacksErrorWords) {
  const std::vector<std::pair<std::string, std::string>> words = {
      {"not_authed", "auth"},           {"invalid_auth", "auth"},         {"token_revoked", "auth"},
      {"token_expired", "auth"},        {"account_inactive", "auth"},     {"ratelimited", "rate_limited"},
      {"rate_limited", "rate_limited"}, {"missing_scope", "invalid"},     {"no_permission", "invalid"},
      {"not_in_channel", "invalid"},    {"channel_not_found", "invalid"}, {"auth failed", "upstream"},
      {"fatal_error", "upstream"},
  };
  for (const auto& [word, code] : words) {
    const Error error = map_slack_error(word);
    EXPECT_EQ(error.code, code) << word;
    EXPECT_EQ(error.message, word);
  }
}

TEST_F(SlackApi, TheStopEngagedWhileSlackHoldsAPostIsTheOutcomeThoughSlackKeptTheMessage) {
  fake.on_post([] { foundation::engage_input_halt("test stop", false); });
  auto sent = post("hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "halted") << sent.error().message;
  // The client gave up at the stop; the fake finishes keeping the message on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fake.posted().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.posted_texts(), std::vector<std::string>{"hello"});
  // While it stays engaged nothing more is sent.
  fake.on_post(nullptr);
  auto refused = post("again");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "halted");
  EXPECT_EQ(fake.posted().size(), 1u);
}

}  // namespace
}  // namespace zorvik::channels
