// The Telegram and Slack configuration files: their exact text form and what makes one unreadable.
#include <gtest/gtest.h>

#include <string>

#include "core/channels/slack.h"
#include "core/channels/telegram.h"

namespace zorvik::channels {
namespace {

// Pins the file text byte for byte, then the inputs the parser must refuse and those it must
// tolerate.
TEST(TelegramConfigFile, KeysKeepTheirOrderAndOnlyTheLaterOptionalOnesAreLeftOut) {
  TelegramConfig config;
  config.botUsername = "bot";
  config.ownerChatId = -7;
  config.enabled = true;
  // Set so that its place is visible in the text, between enabled and createdAt.
  config.legacyTokenRejectedAt = 5;
  config.createdAt = 1;
  config.updatedAt = 2;
  const std::string text = telegram_config_text(config);
  // Unset optional fields such as botId are written as null, the indent is two spaces, and no
  // newline follows the closing brace.
  EXPECT_EQ(text,
            "{\n  \"botUsername\": \"bot\",\n  \"botId\": null,\n  \"ownerChatId\": -7,\n  \"ownerUserId\": null,\n"
            "  \"bindingGeneration\": null,\n  \"lastUpdateId\": null,\n  \"pairingCode\": null,\n"
            "  \"pairingCodeIssuedAt\": null,\n  \"pairingFailedAttempts\": 0,\n  \"pairingAttempts\": [],\n"
            "  \"enabled\": true,\n  \"legacyTokenRejectedAt\": 5,\n  \"createdAt\": 1,\n  \"updatedAt\": 2\n}");
  auto back = parse_telegram_config(text);
  ASSERT_TRUE(back);
  // Writing the parsed config again must give the same text, so a field dropped or altered while
  // parsing shows up here.
  EXPECT_EQ(telegram_config_text(*back), text);

  // A valid tail shared by the object cases, so each is refused for its own defect and not for
  // missing timestamps.
  const std::string rest = R"("createdAt":1,"updatedAt":2)";
  // 4294967296 is one more than a 32-bit unsigned field can hold, and must be refused, not wrapped
  // to 0. The last entry is valid JSON but not an object.
  for (const std::string& bad :
       std::vector<std::string>{"{" + rest + "}",                                      // no "enabled"
                                R"({"enabled":null,)" + rest + "}",                    // null where a value is required
                                R"({"enabled":true,"botId":-1,)" + rest + "}",         // negative unsigned
                                R"({"enabled":true,"ownerChatId":"5",)" + rest + "}",  // wrong type
                                R"({"enabled":true,"enabled":false,)" + rest + "}",    // a key twice
                                R"({"enabled":true,"pairingFailedAttempts":4294967296,)" + rest + "}", "[]"}) {
    auto parsed = parse_telegram_config(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().code, "parse");
    EXPECT_TRUE(parsed.error().message.starts_with("parse config: ")) << parsed.error().message;
  }
  // Tolerated input: null for an optional field, an unknown key of any shape, and absent fields
  // such as pairingFailedAttempts.
  EXPECT_TRUE(parse_telegram_config(R"({"enabled":false,"botUsername":null,"unknown":[1],)" + rest + "}"));
}

// Almost all fields keep their defaults, so this also pins those: disabled, zero timestamps and no
// failed attempts. Here pairingAttempts comes before pairingFailedAttempts, the reverse of the
// Telegram order.
TEST(SlackConfigFile, KeysKeepTheirOrder) {
  SlackConfig config;
  config.teamId = "T1";
  config.disabledAt = 3;
  const std::string text = slack_config_text(config);
  EXPECT_EQ(text,
            "{\n  \"teamId\": \"T1\",\n  \"teamName\": null,\n  \"botUserId\": null,\n  \"ownerUserId\": null,\n"
            "  \"ownerChannelId\": null,\n  \"bindingGeneration\": null,\n  \"lastTs\": null,\n"
            "  \"pairingCode\": null,\n  \"pairingCodeIssuedAt\": null,\n  \"pairingAttempts\": [],\n"
            "  \"pairingFailedAttempts\": 0,\n  \"enabled\": false,\n  \"disabledAt\": 3,\n  \"createdAt\": 0,\n"
            "  \"updatedAt\": 0\n}");
  auto back = parse_slack_config(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(slack_config_text(*back), text);
  // Only updatedAt is missing among the required keys, and that alone makes the file unreadable.
  auto bad = parse_slack_config(R"({"enabled":true,"createdAt":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "parse");
}

}  // namespace
}  // namespace zorvik::channels
