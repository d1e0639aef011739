// The status rows of the built-in bot channels per stored state, and minting their codes: a
// fresh code with a clean budget unbinds the old owner, and a paired channel mints nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/operations.h"
#include "core/channels/slack.h"
#include "core/channels/status.h"
#include "core/channels/telegram.h"
#include "support/test_support.h"

namespace zorvik::channels {
namespace {

class ChannelRows : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
};

TEST_F(ChannelRows, TelegramAndSlackRowsFollowTheirConfiguration) {
  struct Case {
    std::optional<std::string> bot;
    std::optional<std::int64_t> owner;
    std::optional<std::string> code;
    bool connected, paired, awaiting;
    std::optional<std::string> account;
    std::string next_step_start;  // empty: null
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false, false, false, std::nullopt, "Ask the user to create a bot"},
      {"mybot", std::nullopt, "123456", true, false, true, "@mybot", "A pairing code is already outstanding."},
      {"mybot", std::nullopt, std::nullopt, true, false, false, "@mybot", "Call channels.pair to mint a code"},
      {"mybot", 42, "123456", true, true, true, "@mybot", ""},
  };
  const BuiltinChannel& telegram = builtin_channels()[0];
  for (const auto& c : cases) {
    TelegramConfig config;
    config.botUsername = c.bot;
    config.ownerChatId = c.owner;
    config.pairingCode = c.code;
    config.enabled = true;
    ASSERT_TRUE(save_telegram_config(config));
    const ChannelStatus row = channel_setup_guidance(telegram);
    EXPECT_EQ(row.connected, c.connected);
    EXPECT_EQ(row.paired, c.paired);
    EXPECT_EQ(row.awaitingPairing, c.awaiting);
    EXPECT_EQ(row.account, c.account);
    if (c.next_step_start.empty())
      EXPECT_FALSE(row.nextStep.has_value());
    else
      EXPECT_TRUE(row.nextStep && row.nextStep->starts_with(c.next_step_start)) << row.nextStep.value_or("null");
  }

  SlackConfig slack;
  slack.teamId = "T123";
  ASSERT_TRUE(save_slack_config(slack));
  EXPECT_EQ(channel_setup_guidance(builtin_channels()[1]).account, "T123");
}

TEST_F(ChannelRows, MintingATelegramCodeUnbindsTheOldOwnerAndAPairedChannelRefuses) {
  TelegramConfig config;
  config.botUsername = "mybot";
  config.enabled = true;
  config.pairingAttempts = {{"chat:5", 4}};
  config.pairingFailedAttempts = 9;
  ASSERT_TRUE(save_telegram_config(config));
  auto reply = pair_channel("telegram");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->instruction,
            "Ask the user to send this code to @mybot in a Telegram direct message, then call channels.list to confirm "
            "pairing.");
  auto stored = load_telegram_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pairingCode, seal_pairing_code(reply->pairingCode, pairing_seal_key().value()));
  EXPECT_TRUE(stored->pairingAttempts.empty());
  EXPECT_EQ(stored->pairingFailedAttempts, 0u);

  stored->ownerChatId = 42;
  ASSERT_TRUE(save_telegram_config(*stored));
  auto refused = pair_channel("telegram");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kOwnerChangeRequiresStepUp);
  EXPECT_EQ(refused.error().message,
            "Telegram is already paired. Replacing the owner binding requires exact-action approval.");
  EXPECT_EQ(load_telegram_config()->ownerChatId, 42);

  // Minting outside the tool (the settings page's command) unbinds the owner.
  ASSERT_TRUE(telegram_pairing_mint());
  EXPECT_FALSE(load_telegram_config()->ownerChatId.has_value());
}

}  // namespace
}  // namespace zorvik::channels
