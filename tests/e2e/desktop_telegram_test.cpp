// The running application reached from Telegram: a paired bot whose token is in the session's
// Secret Service, the loopback Bot API under its own name (api.telegram.org over real TLS, through
// the resolver table) and the scripted model proxy in the application's environment. The start-up
// containment starts the poller; the owner's messages are answered in the chat by the real session
// engine and job driver, a stranger's leave only their audit record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto.h"
#include "core/channels/telegram.h"
#include "core/setup/legacy_containment.h"
#include "core/web/host_lookup.h"
#include "support/overlay_turn_test.h"
#include "support/telegram_bot_api.h"

namespace zorvik::test {
namespace {

using nlohmann::json;

constexpr std::int64_t kOwnerChat = 8101;
constexpr std::int64_t kOwnerUser = 8102;

json telegram_message(std::int64_t update_id, std::int64_t chat, std::int64_t from, const std::string& text) {
  return json{{"update_id", update_id},
              {"message",
               {{"message_id", update_id},
                {"chat", {{"id", chat}, {"type", "private"}}},
                {"from", {{"id", from}, {"is_bot", false}, {"first_name", "Ana"}}},
                {"text", text}}}};
}

class DesktopTelegram : public OverlayTurnTest {
 protected:
  const std::string username = "zt_" + random_hex(5) + "_bot";
  const std::string token = "4242:DESKTOPTG" + random_hex(12) + "abcdefghij";
  FakeTelegramBotApi fake{token, 4242, username};
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};
  ScopedEnv short_answers{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};

  void before_start() override {
    ASSERT_TRUE(channels::save_telegram_bot_token(username, token));
    ScopedEnv app_home("HOME", s->home().string());
    channels::TelegramConfig config;
    config.botUsername = username;
    config.botId = 4242;
    config.ownerChatId = kOwnerChat;
    config.ownerUserId = kOwnerUser;
    config.bindingGeneration = random_hex(16);
    config.enabled = true;
    ASSERT_TRUE(channels::save_telegram_config(config));
    // An installation whose clock-derived pairings were already rotated: this pairing stands.
    write_private_file(data() / std::string(setup::kRotationMarkerName),
                       R"({"reason":"done before","rotatedAtMs":1,"slackCleared":false,"telegramCleared":false})");
  }
  void TearDown() override {
    channels::delete_telegram_bot_token(username);
    OverlayTurnTest::TearDown();
  }

  bool sent_soon(std::size_t count) {
    return wait_until([&] { return fake.sent().size() >= count; }, kDesktopStepSeconds);
  }
  std::string audit() const { return read_text_file(data() / "audit.log.jsonl"); }
};

TEST_F(DesktopTelegram, ThePairedChatIsAnsweredAndAJobSettledThereWhileAStrangerIsOnlyRecorded) {
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Hello Ana!")}});
  fake.queue_update(telegram_message(1, kOwnerChat, kOwnerUser, "hi"));
  ASSERT_TRUE(sent_soon(1)) << log();
  EXPECT_EQ(fake.sent()[0].chat_id, kOwnerChat);
  EXPECT_EQ(fake.sent()[0].text, "Hello Ana!");

  fake.queue_update(telegram_message(2, 9999, 9999, "let me in"));
  ASSERT_TRUE(wait_until([&] { return audit().find("\"telegram.dropped_non_owner_chat\"") != std::string::npos; },
                         kDesktopStepSeconds))
      << log();

  proxy.script({
      {R"({"classification":"single_step","goal_summary":"bullets","goal_kind":"produce_artifact","confidence":0.8,"rationale":"r"})"},
      {R"({"goal_summary":"bullets","goal_kind":"produce_artifact","steps":[{"id":"s1","title":"Write the bullets",)"
       R"("detail":"three bullets","tool_affinity":[],"estimated_tokens":50}]})"},
      {R"({"disposition":"respond_without_tools","toolCalls":[]})"},
      {kRespond},
      {answer("- one\n- two\n- three")},
      {R"({"goal_achieved":true,"notes":"done"})"},
  });
  fake.queue_update(telegram_message(3, kOwnerChat, kOwnerUser, "write me three bullets about the launch"));
  ASSERT_TRUE(sent_soon(3)) << log();
  const auto sent = fake.sent();
  EXPECT_TRUE(sent[1].text.starts_with("\xE2\x96\xB6 working on it (job job_")) << sent[1].text;
  EXPECT_EQ(sent[2].text, "- one\n- two\n- three");
  for (const auto& message : sent) EXPECT_EQ(message.chat_id, kOwnerChat);

  // The stranger got nothing and left one record; the token is in no log.
  const std::string records = audit();
  EXPECT_EQ(records.find("\"telegram.dropped_non_owner_chat\""), records.rfind("\"telegram.dropped_non_owner_chat\""));
  EXPECT_EQ(records.find(token), std::string::npos);
  EXPECT_EQ(log().find(token), std::string::npos);
  EXPECT_NE(log().find("[telegram] poller starting"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::test
