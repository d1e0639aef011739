// The e-mail channel's state and set-up: its file's exact form, what makes it unreadable, the
// one-time repair, the token's alphabet, the set-up's refusals in order against the session's
// Secret Service holding a Microsoft account, the owner binding both readers agree on, the
// switch-off that forgets only e-mail histories, the owner's own re-enable and channels.connect.
#include "core/channels/email_in.h"
#include "core/channels/channel_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/authority/request_grant.h"
#include "core/channels/history.h"
#include "core/channels/operations.h"
#include "core/microsoft/tokens.h"
#include "support/command_rows.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::channels {
namespace {

namespace fs = std::filesystem;

TEST(EmailInConfigFile, SixKeysInOrderAndWhatMakesAFileUnreadable) {
  // Only one of the three optional texts is set here, so the expected file shows both forms: a
  // text in quotes, and null for the two left unset.
  EmailInConfig config;
  config.enabled = true;
  config.ownerAddress = "Ada@Example.org";
  config.createdAt = 1;
  config.updatedAt = 2;
  const std::string text = email_in_config_text(config);
  EXPECT_EQ(text,
            "{\n  \"enabled\": true,\n  \"secretToken\": null,\n  \"ownerAddress\": \"Ada@Example.org\",\n"
            "  \"bindingGeneration\": null,\n  \"createdAt\": 1,\n  \"updatedAt\": 2\n}");
  // Writing the parsed configuration out again and comparing the text covers all six fields at
  // once, including the two that come back from null.
  auto back = parse_email_in_config(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(email_in_config_text(*back), text);

  // Only the three required keys, an unknown key and nulls: every text absent.
  auto minimal = parse_email_in_config(R"({"enabled":false,"createdAt":0,"updatedAt":0,"x":1,"secretToken":null})");
  // Three ways for a text to be absent meet here: secretToken is written as null, while
  // ownerAddress and bindingGeneration are missing altogether. All must read as unset, and the
  // unknown x must not make the parse fail.
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->secretToken || minimal->ownerAddress || minimal->bindingGeneration);

  // Each text breaks one rule. An optional key is still checked when it is present, so a numeric
  // secretToken is an error and does not count as absent. The last two separate valid JSON that is
  // no object from text that is not JSON at all.
  for (const std::string& bad : {std::string(R"({"enabled":true,"updatedAt":2})"),  // no createdAt
                                 std::string(R"({"createdAt":1,"updatedAt":2})"),   // no enabled
                                 std::string(R"({"enabled":"yes","createdAt":1,"updatedAt":2})"),
                                 std::string(R"({"enabled":true,"secretToken":7,"createdAt":1,"updatedAt":2})"),
                                 std::string("[]"), std::string("{")}) {
    auto parsed = parse_email_in_config(bad);
    ASSERT_FALSE(parsed) << bad;
    // The checks stop at the code and the message's prefix, so what follows "parse config: " may
    // differ from case to case.
    EXPECT_EQ(parsed.error().code, "io");
    EXPECT_TRUE(parsed.error().message.starts_with("parse config: ")) << parsed.error().message;
  }
}

TEST(EmailInToken, EveryByteMapsIntoTheAlphabetByItsRemainder) {
  EXPECT_EQ(kEmailInTokenAlphabet.size(), 31u);
  for (const char c : std::string_view("ilo01")) EXPECT_EQ(kEmailInTokenAlphabet.find(c), std::string::npos) << c;
  // The bytes sit around the wrap points: 30 is the last index and gives 9, while 31 and 62 both
  // wrap to 0 and give a. 255 is the largest byte, and the final 9 is below 31, so it is used as
  // it is and gives k.
  const std::array<std::uint8_t, 8> bytes{0, 30, 31, 62, 255, 248, 100, 9};
  // 255 % 31 = 7, 248 % 31 = 0, 100 % 31 = 7.
  EXPECT_EQ(email_in_token_from_bytes(bytes), "a9aahahk");
}

// The rows a set-up asks to start, as the application's runtime would be asked.
struct EmailInStartsCounted final : ChannelControl {
  std::vector<std::string> started;
  // The name is copied into an owned string, so the list stays valid after the caller's view has
  // ended.
  void start(std::string_view channel) override { started.emplace_back(channel); }
  bool stop(std::string_view, std::chrono::milliseconds) override { return true; }
  bool running(std::string_view) const override { return false; }
  bool stop_all(std::chrono::milliseconds) override { return true; }
};

// Member order matters: home must exist before home_env takes its path, and destruction runs in
// reverse, so the environment guards go before the folder they point into. The tests read and
// write the configuration below this temporary HOME.
class EmailInSetup : public test::SecretServiceTest {
 protected:
  test::KeyringTargetTurn microsoft_tokens_turn{"microsoft-tokens"};
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};

  void SetUp() override {
    SecretServiceTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function only, so it has
    // to be checked here before the account store is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test starts with no account, which the first status and the first refusal rely on.
    ASSERT_TRUE(microsoft::forget_microsoft_account());
  }
  // GoogleTest calls TearDown even when SetUp skipped or failed, so the result of forgetting the
  // account is deliberately ignored. The base class is torn down last, after the account has been
  // removed.
  void TearDown() override {
    (void)microsoft::forget_microsoft_account();
    SecretServiceTest::TearDown();
  }
  // Runs a row of the e-mail command table with an empty argument object. Without services the
  // command has no runtime handed in, which is enough for tests that do not look at starts.
  static foundation::CommandOutcome command(std::string_view name,
                                            const foundation::ProgramServices* services = nullptr) {
    return test::call_command_row(kEmailInCommandRows, name, Json::object(), "overlay", services);
  }
  fs::path config_file() const { return home.path() / ".zorvik-studio/email-in/config.json"; }
  // Saves an account whose access token runs for another hour. Passing nullopt gives a connected
  // account without an address, a different state from no account at all.
  void connect_account(std::optional<std::string> email) {
    const std::uint64_t now = unix_now_secs();
    ASSERT_TRUE(microsoft::save_microsoft_tokens({.access_token = "at-email-in-test",
                                                  .refresh_token = "rt-email-in-test",
                                                  .expires_at = now + 3600,
                                                  .account_email = std::move(email),
                                                  .created_at = now,
                                                  .updated_at = now}));
  }
  // Puts raw text in place without going through the configuration writer, so a test can set up
  // files that the writer itself would not produce. The folder is made first because a fresh home
  // has none.
  void write_config(const std::string& text) const {
    fs::create_directories(config_file().parent_path());
    test::write_private_file(config_file(), text);
  }
};

TEST_F(EmailInSetup, AFileFromAnOlderVersionIsRepairedOnceAndOnlyWhenEnabled) {
  // No file: the empty configuration, nothing written.
  auto empty = load_email_in_config();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled);
  EXPECT_FALSE(fs::exists(config_file()));

  // This file and the next differ only in enabled, and neither has a bindingGeneration. Here the
  // load must leave the generation absent and updatedAt at 6.
  write_config(R"({"enabled":false,"secretToken":"abcdefgh","ownerAddress":"a@b.c","createdAt":5,"updatedAt":6})");
  auto off = load_email_in_config();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->bindingGeneration);
  EXPECT_EQ(off->updatedAt, 6u);

  write_config(R"({"enabled":true,"secretToken":"abcdefgh","ownerAddress":"a@b.c","createdAt":5,"updatedAt":6})");
  auto repaired = load_email_in_config();
  ASSERT_TRUE(repaired);
  // The repair is seen in the loaded value itself: a generation of 32 lower-case hexadecimal
  // digits, which is room for 16 bytes. createdAt stays 5 while updatedAt moves past 6.
  ASSERT_TRUE(repaired->bindingGeneration);
  EXPECT_EQ(repaired->bindingGeneration->size(), 32u);
  EXPECT_EQ(repaired->bindingGeneration->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(repaired->createdAt, 5u);
  EXPECT_GT(repaired->updatedAt, 6u);
  // Taken after the repair, so the comparison below shows that a second load keeps both the
  // generation and the file's bytes. A new generation on every load would keep changing the owner
  // binding.
  const std::string saved = test::read_text_file(config_file());
  auto again = load_email_in_config();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bindingGeneration, repaired->bindingGeneration);
  EXPECT_EQ(test::read_text_file(config_file()), saved);  // later loads write nothing

  // An unreadable file: the status reads it as not configured.
  write_config("{not json");
  // The two readers treat the same broken file differently: the status falls back to empty values,
  // while the owner binding returns an error, so a caller can tell unreadable from switched off.
  const EmailInStatus status = compute_email_in_status();
  EXPECT_FALSE(status.enabled || status.hasToken || status.ownerAddress);
  EXPECT_FALSE(email_in_owner_binding());
}

TEST_F(EmailInSetup, SetUpRefusesInOrderThenMintsOneTokenThatOnlyTheCallerAndTheFileHold) {
  auto fresh = command("email_in_status");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json_text(*fresh), R"({"enabled":false,"ownerAddress":null,"hasToken":false,"microsoftConnected":false})");
  // The null argument means there is no runtime to ask for a start. The refusal has to come from
  // the missing account.
  auto unconnected = configure_email_in(nullptr);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().code, "invalid");
  EXPECT_TRUE(unconnected.error().message.starts_with("Ask the user to complete Microsoft OAuth in Settings"));

  connect_account(std::nullopt);
  auto no_email = configure_email_in(nullptr);
  ASSERT_FALSE(no_email);
  // The code changes from invalid to upstream, since an account now exists but carries no address.
  // The file check shows that this refusal comes before anything is written.
  EXPECT_EQ(no_email.error().code, "upstream");
  EXPECT_FALSE(fs::exists(config_file()));

  // Leading spaces and mixed case are chosen on purpose: the file and the status must keep them,
  // while the principal must come out trimmed and in lower case.
  connect_account("  Ada.Lovelace@Example.ORG");
  EmailInStartsCounted starts;
  auto token = configure_email_in(&starts);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(starts.started, std::vector<std::string>{"email-in"});
  ASSERT_EQ(token->size(), 8u);
  for (const char c : *token) EXPECT_NE(kEmailInTokenAlphabet.find(c), std::string::npos) << *token;

  // Owner-only, the address as the account gave it, the token in the file alone.
  struct stat file_mode {
  }, folder_mode{};
  ASSERT_EQ(stat(config_file().c_str(), &file_mode), 0);
  ASSERT_EQ(stat(config_file().parent_path().c_str(), &folder_mode), 0);
  // The mask drops the file-type bits that st_mode also carries and leaves the permissions: read
  // and write for the owner on the file, plus search on the folder.
  EXPECT_EQ(file_mode.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_mode.st_mode & 0777, 0700u);
  auto config = load_email_in_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->enabled);
  // secretToken is optional, so this comparison fails for an absent token as well as for a
  // different one.
  EXPECT_EQ(config->secretToken, *token);
  EXPECT_EQ(config->ownerAddress, "  Ada.Lovelace@Example.ORG");
  const std::string status = json_text(email_in_status_json(compute_email_in_status()));
  EXPECT_EQ(status, R"({"enabled":true,"ownerAddress":"  Ada.Lovelace@Example.ORG","hasToken":true,)"
                    R"("microsoftConnected":true})");
  // The status says hasToken and nothing more. Searching the whole text would catch the token
  // under any key.
  EXPECT_EQ(status.find(*token), std::string::npos);

  // Both readers of the binding agree: the principal trimmed and lowered.
  auto binding = email_in_owner_binding();
  // There are two layers: the outer result says the file could be read, the inner one that an
  // owner is bound. Both are checked before either is dereferenced.
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->ownerPrincipal, "email:ada.lovelace@example.org");
  EXPECT_EQ((*binding)->bindingGeneration, config->bindingGeneration);
  auto authority_view = authority::email_in_owner_binding();
  ASSERT_TRUE(authority_view);
  EXPECT_EQ(authority_view->principal, (*binding)->ownerPrincipal);
  EXPECT_EQ(authority_view->bindingGeneration, (*binding)->bindingGeneration);

  // A second set-up, by either road, mints nothing.
  for (const auto who : {EmailInConfigurer::assistant, EmailInConfigurer::owner_settings}) {
    auto second = configure_email_in(&starts, who);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "invalid");
    EXPECT_EQ(second.error().message,
              "Email-in is already configured. Token rotation or owner replacement requires the existing exact-action "
              "settings boundary.");
  }
  // Two refused attempts must leave the first token valid and ask for no further start, so the
  // count stays at the one from the first set-up.
  EXPECT_EQ(load_email_in_config()->secretToken, *token);
  EXPECT_EQ(starts.started.size(), 1u);
}

TEST_F(EmailInSetup, SwitchingOffForgetsOnlyEmailHistoriesAndOnlyTheOwnersCommandSwitchesItBackOn) {
  connect_account("ada@example.org");
  auto first = configure_email_in(nullptr);
  ASSERT_TRUE(first);
  const auto generation = load_email_in_config()->bindingGeneration;
  // Both e-mail key forms, with and without thread:, are mixed with three other channels. Each
  // append stores a user turn and a reply, hence the size of 2 expected later.
  for (const std::string key : {"email:thread:AAQk1", "email:AAMk2", "telegram:42", "slack:D1", "teams:19:x"})
    channel_history_append(key, "hello from " + key, "hi");

  ASSERT_TRUE(email_in_disable());
  for (const std::string key : {"email:thread:AAQk1", "email:AAMk2"}) EXPECT_TRUE(channel_history_load(key).empty());
  for (const std::string key : {"telegram:42", "slack:D1", "teams:19:x"})
    EXPECT_EQ(channel_history_load(key).size(), 2u) << key;
  auto off = load_email_in_config();
  ASSERT_TRUE(off);
  // Switching off clears the token and the generation along with enabled, but the owner's address
  // stays in the file.
  EXPECT_FALSE(off->enabled || off->secretToken || off->bindingGeneration);
  EXPECT_EQ(off->ownerAddress, "ada@example.org");
  auto no_binding = authority::email_in_owner_binding();
  // Switched off is a successful answer without a principal, unlike the error an unreadable file
  // gives.
  ASSERT_TRUE(no_binding);
  EXPECT_FALSE(no_binding->principal);

  // The assistant cannot switch it back on; the owner's settings command can, with a new token
  // and a new generation.
  auto by_assistant = connect_channel("email-in", std::nullopt, nullptr);
  ASSERT_FALSE(by_assistant);
  EXPECT_EQ(by_assistant.error().code, "invalid");
  // The command starts the row through the runtime handed in with the call.
  EmailInStartsCounted starts;
  foundation::ProgramServices services;
  // The pointer is converted to the ChannelControl interface before it is stored, so the services
  // hold the interface and not the test's own type.
  services.channels = static_cast<ChannelControl*>(&starts);
  auto enabled = command("email_in_enable", &services);
  ASSERT_TRUE(enabled) << enabled.error().dump();
  EXPECT_EQ(starts.started, std::vector<std::string>{"email-in"});
  ASSERT_TRUE(enabled->is_string());
  const std::string second = enabled->get<std::string>();
  // The subject token handed out before the switch-off must not come back. With 31 characters in 8
  // places there are about 853 billion tokens, so an equal one by chance is negligible.
  EXPECT_NE(second, *first);
  auto on = load_email_in_config();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->secretToken, second);
  EXPECT_NE(on->bindingGeneration, generation);

  // Switched off by the poller (the account gone: only enabled cleared), the same holds.
  ASSERT_TRUE(update_email_in_config([](EmailInConfig& c) -> Result<void> {
    c.enabled = false;
    return {};
  }));
  EXPECT_FALSE(connect_channel("email-in", std::nullopt, nullptr));
  EXPECT_TRUE(command("email_in_enable"));
  auto disabled = command("email_in_disable");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, OrderedJson(true));
}

TEST_F(EmailInSetup, ChannelsConnectHandsTheTokenOutOnceWithItsNote) {
  connect_account("ada@example.org");
  auto connected = connect_channel("email-in", std::nullopt, nullptr);
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_TRUE(connected->oneTimeSecret);
  EXPECT_EQ(load_email_in_config()->secretToken, connected->oneTimeSecret);
  EXPECT_EQ(connected->note,
            "Give the user this subject token \xE2\x80\x94 it cannot be shown again. They reach the agent by emailing "
            "themselves with it in the subject line.");
  EXPECT_TRUE(connected->state.enabled && connected->state.paired);
  // Connecting again succeeds without a secret, whereas configure_email_in reports invalid for an
  // existing set-up. A caller must therefore look at oneTimeSecret and not take success to mean a
  // new token.
  auto again = connect_channel("email-in", std::nullopt, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->oneTimeSecret);
  EXPECT_EQ(again->note, "Already connected; no credential or owner binding changed.");
}

}  // namespace
}  // namespace zorvik::channels
