// The overlay's Messaging settings in the running application, driven through WebDriver against
// the loopback Telegram Bot API and Slack Web API over real TLS: a bot token typed into the page
// connects the bot, the pairing code the page shows is sent from the owner's chat and the page
// then says so; the token ends in the Secret Service and nowhere else (no file of the home folder,
// no request to the model proxy, not the page), and a refused, unreachable or silent service is
// shown as a readable sentence with nothing stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/setup/legacy_containment.h"
#include "core/web/host_lookup.h"
#include "platform/loopback_socket.h"
#include "support/fake_slack.h"
#include "support/overlay_turn_test.h"
#include "support/telegram_bot_api.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The part of the Messaging section of one channel, driven as the owner would.
class MessagingPage {
 public:
  MessagingPage(DesktopSession& s, std::string key) : s_(s), key_(std::move(key)) {}

  // The channel's tab is made with the Settings sections, the first time the view opens.
  void open() {
    s_.run_sync(
        "if (document.getElementById('settings').hidden) document.getElementById('open-settings').click();"
        "document.getElementById('tab-settings-messaging').click(); return true;");
    ASSERT_TRUE(s_.wait_for("return !!document.getElementById('messaging-tab-" + key_ + "');"));
    s_.run_sync("document.getElementById('messaging-tab-" + key_ + "').click(); return true;");
  }
  std::string text() {
    return s_.run_sync("return document.getElementById('messaging-" + key_ + "').innerText;").get<std::string>();
  }
  bool shows(const std::string& wanted, double seconds = kDesktopStepSeconds) {
    return s_.wait_for(
        "return document.getElementById('messaging-" + key_ + "').innerText.includes(" + js_text(wanted) + ");",
        seconds);
  }
  // Types the token into the part's password field and presses Connect; gives what the field
  // holds afterwards and whether it is a password field.
  json type_token(const std::string& token) {
    return s_.run_sync("const i = document.querySelector('#messaging-" + key_ + " input[type=password]'); i.value = " +
                       js_text(token) + "; i.form.requestSubmit(); return {value: i.value, type: i.type};");
  }
  void press(const std::string& label) {
    s_.run_sync("const b = [...document.querySelectorAll('#messaging-" + key_ +
                " button')].find(b => b.textContent === " + js_text(label) + "); b.click(); return true;");
  }
  // Answers the question a destructive button asked with its confirming button.
  void confirm() {
    s_.run_sync("document.querySelector('#messaging-" + key_ +
                " .confirm:not([hidden]) button.danger').click();"
                " return true;");
  }
  // The six digits of the pairing code the page shows.
  std::string pairing_code() {
    if (!s_.wait_for("return /\\b\\d{6}\\b/.test(document.querySelector('#messaging-" + key_ +
                     " .pairing-code').textContent);"))
      return "";
    const std::string line =
        s_.run_sync("return document.querySelector('#messaging-" + key_ + " .pairing-code').textContent;");
    std::smatch m;
    return std::regex_search(line, m, std::regex("\\b(\\d{6})\\b")) ? m[1].str() : "";
  }

 private:
  DesktopSession& s_;
  std::string key_;
};

class SettingsMessaging : public OverlayTurnTest {
 protected:
  ScopedEnv short_answers{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};

  void before_start() override {
    // An installation whose old pairings were already rotated: the start changes no channel.
    write_private_file(data() / std::string(setup::kRotationMarkerName),
                       R"({"reason":"done before","rotatedAtMs":1,"slackCleared":false,"telegramCleared":false})");
  }

  // The home folder's files (the data folder and the application's log among them) that hold `secret`.
  std::vector<std::string> files_holding(const std::string& secret) const {
    std::vector<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(s->home()))
      if (entry.is_regular_file() && read_text_file(entry.path()).find(secret) != std::string::npos)
        holding.push_back(entry.path().string());
    return holding;
  }
  // Whether the page holds `secret` anywhere: its markup, its text or a field.
  bool page_holds(const std::string& secret) {
    return s
        ->run_sync("const t = " + js_text(secret) +
                   "; return document.documentElement.outerHTML.includes(t) || document.body.innerText.includes(t)"
                   " || [...document.querySelectorAll('input, textarea')].some(i => i.value.includes(t));")
        .get<bool>();
  }
  // The owner writes "hi" from the paired chat and is answered: the model proxy has seen a turn.
  void script_greeting() {
    proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Hello Ana!")}});
  }
  void expect_no_model_request_holds(const std::string& secret) {
    ASSERT_FALSE(proxy.model_requests().empty()) << "a turn reached the model proxy";
    for (const auto& request : proxy.model_requests()) EXPECT_FALSE(request.contains(secret)) << request.role;
    for (const auto& request : proxy.requests()) {
      EXPECT_EQ(request.target.find(secret), std::string::npos);
      EXPECT_EQ(request.body.find(secret), std::string::npos) << request.target;
    }
  }
};

json telegram_text(std::int64_t update_id, std::int64_t chat, const std::string& text) {
  return json{{"update_id", update_id},
              {"message",
               {{"message_id", update_id},
                {"chat", {{"id", chat}, {"type", "private"}}},
                {"from", {{"id", chat + 1}, {"is_bot", false}, {"first_name", "Ana"}}},
                {"text", text}}}};
}

class SettingsTelegram : public SettingsMessaging {
 protected:
  const std::string username = "zs_" + random_hex(5) + "_bot";
  const std::string token = "5151:SETTINGSTG" + random_hex(12) + "abcdefghij";
  FakeTelegramBotApi fake{token, 5151, username};
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};

  void TearDown() override {
    channels::delete_telegram_bot_token(username);
    SettingsMessaging::TearDown();
  }
  json config() { return json::parse(read_text_file(data() / "telegram" / "config.json"), nullptr, false); }
};

TEST_F(SettingsTelegram, ATypedTokenPairsTheChatFromThePageAndIsKeptInTheKeyringAlone) {
  MessagingPage page(*s, "telegram");
  page.open();
  ASSERT_TRUE(page.shows("No bot is connected.")) << page.text();

  // A token Telegram does not know: its refusal, and nothing kept.
  const std::string wrong = "5151:WRONGTOKEN" + random_hex(12) + "abcdefghij";
  EXPECT_EQ(page.type_token(wrong), (json{{"value", ""}, {"type", "password"}}));
  ASSERT_TRUE(page.shows("The bot was not connected: Telegram rejected this bot token (Unauthorized).")) << page.text();
  EXPECT_TRUE(page.shows("No bot is connected."));
  EXPECT_FALSE(channels::load_telegram_bot_token(username).has_value());
  EXPECT_EQ(files_holding(wrong), std::vector<std::string>{});

  EXPECT_EQ(page.type_token("  " + token + " "), (json{{"value", ""}, {"type", "password"}}));
  ASSERT_TRUE(page.shows("Bot: @" + username)) << page.text() << log();
  EXPECT_TRUE(page.shows("Not paired yet"));
  EXPECT_EQ(page.text().find("refused"), std::string::npos) << "the earlier refusal is gone";

  page.press("Get a pairing code");
  const std::string code = page.pairing_code();
  ASSERT_EQ(code.size(), 6u) << page.text();
  EXPECT_TRUE(page.shows("Send this code to @" + username + " in Telegram: " + code));
  // A wrong code from the chat pairs nothing; the code stays on screen.
  fake.queue_update(telegram_text(1, 7301, code == "000000" ? "111111" : "000000"));
  ASSERT_TRUE(wait_until([&] { return !fake.sent().empty(); }, kDesktopStepSeconds)) << log();
  EXPECT_TRUE(page.shows("Waiting for the pairing code")) << page.text();
  EXPECT_TRUE(page.shows(code));

  fake.queue_update(telegram_text(2, 7301, code));
  ASSERT_TRUE(page.shows("Paired with your Telegram chat.")) << page.text() << log();
  EXPECT_TRUE(page.shows("On: Quillmere answers your Telegram chat."));
  EXPECT_EQ(page.text().find(code), std::string::npos) << "the used code is no longer shown";
  EXPECT_EQ(config()["ownerChatId"], 7301);

  // The paired chat is answered by the assistant; the token reached no model request.
  script_greeting();
  const std::size_t before = fake.sent().size();
  fake.queue_update(telegram_text(3, 7301, "hi"));
  ASSERT_TRUE(wait_until([&] { return fake.sent().size() > before && fake.sent().back().text == "Hello Ana!"; },
                         kDesktopStepSeconds))
      << log();

  auto kept = channels::load_telegram_bot_token(username);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, token);
  EXPECT_EQ(files_holding(token), std::vector<std::string>{});
  EXPECT_FALSE(page_holds(token));
  expect_no_model_request_holds(token);

  // Switched off and on, then disconnected: the token leaves the keyring.
  s->run_sync("document.querySelector('#messaging-telegram [role=switch]').click(); return true;");
  ASSERT_TRUE(page.shows("Off: Quillmere does not read the bot's messages")) << page.text();
  EXPECT_EQ(config()["enabled"], false);
  s->run_sync("document.querySelector('#messaging-telegram [role=switch]').click(); return true;");
  ASSERT_TRUE(page.shows("On: Quillmere answers your Telegram chat.")) << page.text();
  page.press("Disconnect");
  page.confirm();
  ASSERT_TRUE(page.shows("No bot is connected.")) << page.text();
  EXPECT_FALSE(channels::load_telegram_bot_token(username).has_value());
}

class SettingsSlack : public SettingsMessaging {
 protected:
  const std::string token = "xoxb-5151-" + random_hex(12);
  const std::string team = "T" + random_hex(4);
  FakeSlackWebApi fake{token, team, "UBOT"};
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};

  void TearDown() override {
    channels::delete_slack_bot_token(team);
    SettingsMessaging::TearDown();
  }
};

TEST_F(SettingsSlack, ATypedTokenPairsTheOwnerFromThePageAndIsKeptInTheKeyringAlone) {
  MessagingPage page(*s, "slack");
  page.open();
  ASSERT_TRUE(page.shows("No workspace is connected.")) << page.text();

  const std::string wrong = "xoxb-9999-" + random_hex(12);
  EXPECT_EQ(page.type_token(wrong), (json{{"value", ""}, {"type", "password"}}));
  ASSERT_TRUE(page.shows("Slack was not connected: Slack refused the token (invalid_auth).")) << page.text();
  EXPECT_FALSE(fs::exists(data() / "slack" / "config.json")) << read_text_file(data() / "slack" / "config.json");
  EXPECT_EQ(files_holding(wrong), std::vector<std::string>{});

  // A token of another kind is refused before Slack is asked.
  const std::size_t asked = fake.calls("auth.test");
  page.type_token("xoxp-" + random_hex(8));
  ASSERT_TRUE(page.shows("expected a BOT token")) << page.text();
  EXPECT_EQ(fake.calls("auth.test"), asked);

  page.type_token(token);
  ASSERT_TRUE(page.shows("Workspace: ")) << page.text() << log();
  EXPECT_TRUE(page.shows("Not paired yet"));
  page.press("Get a pairing code");
  const std::string code = page.pairing_code();
  ASSERT_EQ(code.size(), 6u) << page.text();
  EXPECT_TRUE(page.shows("Send this code to the app in a direct message in Slack: " + code));

  fake.add_im("D0OWNER", "UOWNER");
  fake.add_message("D0OWNER", "UOWNER", code);
  ASSERT_TRUE(page.shows("Paired with your Slack account (UOWNER).")) << page.text() << log();
  EXPECT_EQ(page.text().find(code), std::string::npos);

  script_greeting();
  fake.add_message("D0OWNER", "UOWNER", "hi");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto texts = fake.posted_texts();
        return std::find(texts.begin(), texts.end(), "Hello Ana!") != texts.end();
      },
      kDesktopStepSeconds))
      << log();

  auto kept = channels::load_slack_bot_token(team);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, token);
  EXPECT_EQ(files_holding(token), std::vector<std::string>{});
  EXPECT_FALSE(page_holds(token));
  expect_no_model_request_holds(token);

  page.press("Disconnect");
  page.confirm();
  ASSERT_TRUE(page.shows("No workspace is connected.")) << page.text();
  EXPECT_FALSE(channels::load_slack_bot_token(team).has_value());
}

// Telegram answers nothing (its address takes the connection and stays silent) and Slack's
// address takes no connection at all: each connect ends in a readable sentence, nothing stored.
class SettingsMessagingUnreachable : public SettingsMessaging {
 protected:
  platform::TcpListener silent = bound();
  ScopedEnv resolve{web::kTestResolveVariable, "+api.telegram.org=127.0.0.1/" + std::to_string(silent.port()) +
                                                   ";+slack.com=127.0.0.1/" + std::to_string(closed_port())};

  static platform::TcpListener bound() {
    auto listener = platform::TcpListener::bind_loopback(8);
    if (!listener) throw std::runtime_error("no loopback listener");
    return std::move(*listener);
  }
  // A port that was just free: bound, then let go.
  static std::uint16_t closed_port() { return bound().port(); }
};

TEST_F(SettingsMessagingUnreachable, ASilentOrAbsentServiceIsShownAsTextAndNothingIsStored) {
  MessagingPage telegram(*s, "telegram");
  telegram.open();
  ASSERT_TRUE(telegram.shows("No bot is connected."));
  const std::string tg_token = "5151:SILENTTG" + random_hex(12) + "abcdefghijkl";
  telegram.type_token(tg_token);
  ASSERT_TRUE(telegram.shows("The bot was not connected: Telegram could not be reached (")) << telegram.text();
  EXPECT_TRUE(telegram.shows("timeout")) << telegram.text();
  EXPECT_TRUE(telegram.shows("Check your connection and try again."));
  EXPECT_TRUE(telegram.shows("No bot is connected."));

  MessagingPage slack(*s, "slack");
  slack.open();
  ASSERT_TRUE(slack.shows("No workspace is connected."));
  const std::string slack_token = "xoxb-4242-" + random_hex(12);
  slack.type_token(slack_token);
  ASSERT_TRUE(slack.shows("Slack was not connected: Slack could not be reached (")) << slack.text();
  EXPECT_TRUE(slack.shows("No workspace is connected."));

  EXPECT_FALSE(fs::exists(data() / "slack" / "config.json"));
  if (fs::exists(data() / "telegram" / "config.json")) {
    EXPECT_FALSE(json::parse(read_text_file(data() / "telegram" / "config.json")).contains("botUsername"));
  }
  EXPECT_EQ(files_holding(tg_token), std::vector<std::string>{});
  EXPECT_EQ(files_holding(slack_token), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::test
