// The overlay's Microsoft account settings and the channels that ride on the account, in the
// running application, driven through WebDriver against the loopback identity service and Graph
// over real TLS (their own names, through the resolver table). The desktop's default browser is a
// script registered for https in the session's own desktop settings: it records the address the
// launcher handed it and follows it as a browser would, so the sign-in comes back to the program's
// loopback listener. The account's tokens live in the session's Secret Service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/channels/email_in.h"
#include "core/channels/teams.h"
#include "core/ledger/ledger_fixture.h"
#include "core/microsoft/tokens.h"
#include "core/web/host_lookup.h"
#include "support/fake_microsoft.h"
#include "support/overlay_turn_test.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The loopback identity service is built knowing one of these two ids, so a sign-in also shows
// which one the program presented. Their first eight characters differ, and those are what the
// settings page displays, for example "3f2a1b0c…".
constexpr const char* kSavedClientId = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
constexpr const char* kEnvClientId = "7e6d5c4b-3a29-4180-9f6e-5d4c3b2a1908";
const std::string kAda = "ada@example.org";

// A JSON string dump is also a JavaScript string literal, with its own quotes and escapes, so text
// can be spliced into a script without breaking it: a double quote inside the text arrives as \".
std::string js_text(const std::string& text) { return json(text).dump(); }

// Members are initialised in the order they are declared: the certificates and the resolver table
// are read from `fake`, so it has to stand before them, and `handed` needs `bin`. The helpers come
// in two kinds: some drive the page through scripts in the session, the others read or write the
// application's stored state directly, with HOME pointed at the session's home for as long as they
// run.
class SettingsMicrosoftAccount : public OverlayTurnTest {
 protected:
  // `registered`: the one application id the identity service knows.
  explicit SettingsMicrosoftAccount(const char* registered = kSavedClientId) : fake{registered} {}

  KeyringTargetTurn microsoft_tokens_turn{"microsoft-tokens"};
  FakeMicrosoft fake;
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};
  ScopedEnv short_answers{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  TempDir bin;
  // The browser script appends one line per address it is given, so the file does not exist until
  // the first sign-in is launched and keeps the earlier addresses after a second one.
  const fs::path handed = bin.path() / "handed-urls";

  void before_start() override {
    {
      // The token functions run here in the test's own process, so HOME has to name the session's
      // home for them to act on the same account as the application. The inner block ends that
      // before the files are written.
      ScopedEnv app_home("HOME", s->home().string());
      ASSERT_TRUE(microsoft::forget_microsoft_account());
    }
    // The desktop's browser for web addresses: this script, as the session's desktop settings
    // name it.
    write_file(bin.path() / "ca.pem", fake.ca_pem());
    const fs::path browser = bin.path() / "browser";
    // The address is recorded before curl starts, so it is kept even when the sign-in fails.
    // --connect-to redirects the connection for login.microsoftonline.com to the fake's port while
    // the certificate is still checked against the real name. -L follows the redirect back to the
    // program's listener, whose address does not match that rule and is reached directly.
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + handed.string() +
                            "'\nexec /usr/bin/curl -sS -L --max-time 30 --cacert '" + (bin.path() / "ca.pem").string() +
                            "' --connect-to login.microsoftonline.com:443:127.0.0.1:" + std::to_string(fake.port()) +
                            " -o /dev/null \"$1\"\n");
    // The script needs the execute bit, which a newly written file does not have, or the launcher
    // could not start it.
    fs::permissions(browser, fs::perms::owner_all);
    // %u is replaced by the single address being opened, which the script receives as $1. MimeType
    // declares the schemes this entry can handle; mimeapps.list then makes it the default for
    // them.
    write_file(s->home() / "share" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    write_file(s->home() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
               "x-scheme-handler/http=test-browser.desktop\n");
  }
  // `s` is empty when the session did not come up, and then there is no home to clean. The tokens
  // are removed before the base class tears down because the home path is still read from `s`. A
  // failed removal is ignored so that it does not hide the test's own result.
  void TearDown() override {
    if (s) {
      ScopedEnv app_home("HOME", s->home().string());
      (void)microsoft::forget_microsoft_account();
    }
    OverlayTurnTest::TearDown();
  }

  void open(const std::string& section) {
    // The button is clicked only while Settings is hidden, because it also closes an open view:
    // the first test uses it that way to get back to the composer.
    s->run_sync(
        "if (document.getElementById('settings').hidden) document.getElementById('open-settings').click();"
        "document.getElementById('tab-" +
        section + "').click(); return true;");
  }
  void open_messaging(const std::string& part) {
    open("settings-messaging");
    // The channel's tab is made with the Settings sections, the first time the view opens.
    ASSERT_TRUE(s->wait_for("return !!document.getElementById('messaging-tab-" + part + "');"));
    // Messaging has a second row of tabs inside its section, so the channel's own tab is clicked
    // after the section's.
    s->run_sync("document.getElementById('messaging-tab-" + part + "').click(); return true;");
  }
  // Reads the text once, without waiting. The tests use it to print what the page showed when a
  // wait has failed.
  std::string text_of(const std::string& id) {
    return s->run_sync("return document.getElementById(" + js_text(id) + ").innerText;").get<std::string>();
  }
  // Waits until the text appears, since the page changes after the application has answered. The
  // match is a case-sensitive substring, so a wanted text must be long enough not to match an
  // older message still on the page.
  bool shows(const std::string& id, const std::string& wanted) {
    return s->wait_for("return document.getElementById(" + js_text(id) + ").innerText.includes(" + js_text(wanted) +
                       ");");
  }
  // The label must equal the button's whole text, and buttons inside a hidden part are passed
  // over. If none matches, find gives undefined and the click throws in the page. `id` goes into
  // the selector unescaped, so it must be a plain element id.
  void press(const std::string& id, const std::string& label) {
    s->run_sync("const b = [...document.querySelectorAll('#" + id + " button')].find(b => b.textContent === " +
                js_text(label) + " && !b.closest('[hidden]')); b.click(); return true;");
  }
  // Disconnecting and switching a channel off take a second click. This presses the danger button
  // of the confirmation now visible, so it must follow the press that opened it.
  void confirm(const std::string& id) {
    s->run_sync("document.querySelector('#" + id + " .confirm:not([hidden]) button.danger').click(); return true;");
  }
  void save_client_id(const std::string& id) {
    // requestSubmit goes through the form's validation and its submit event as a user's click
    // would; submit() would bypass both.
    s->run_sync("const i = document.querySelector('#settings-microsoft form input'); i.value = " + js_text(id) +
                "; i.form.requestSubmit(); return true;");
  }
  std::optional<microsoft::StoredTokens> stored_tokens() {
    ScopedEnv app_home("HOME", s->home().string());
    auto read = microsoft::microsoft_token_store();
    // The outer check is for a read that worked, the inner one for a store that holds tokens.
    // Either failing gives nullopt.
    return read && *read ? std::optional(**read) : std::nullopt;
  }
  // A sign-in's tokens, stored as the application keeps them.
  void store_tokens(const std::string& scope) {
    ScopedEnv app_home("HOME", s->home().string());
    // The same scope text is used to mint the tokens and to fill granted_scopes, so the fake and
    // the stored record agree on what was allowed. The expiry lies an hour ahead, so the access
    // token is still current throughout the test.
    auto [access, refresh] = fake.mint(scope);
    const std::uint64_t now = unix_now_secs();
    ASSERT_TRUE(microsoft::save_microsoft_tokens({.access_token = access,
                                                  .refresh_token = refresh,
                                                  .expires_at = now + 3600,
                                                  .account_email = kAda,
                                                  .account_name = "Ada Lovelace",
                                                  .created_at = now,
                                                  .updated_at = now,
                                                  .granted_scopes = words(scope)}));
  }
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      // Without another space, find gives npos and min turns it into the text's length, so the
      // last word is kept. Two spaces in a row give an empty piece that is skipped: "a  b" yields
      // "a" at 0, nothing at 2, then "b" at 3, and the loop ends at 5.
      const std::size_t end = std::min(text.find(' ', at), text.size());
      if (end > at) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Looks for the secret's literal bytes in every regular file under the session's home. It
  // returns the paths instead of a yes or no, so a failed comparison names the files.
  std::vector<std::string> files_holding(const std::string& secret) const {
    std::vector<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(s->home()))
      if (entry.is_regular_file() && read_text_file(entry.path()).find(secret) != std::string::npos)
        holding.push_back(entry.path().string());
    return holding;
  }
};

// The steps build on each other: a refused id, a saved id, the sign-in, a turn that uses both
// tools through the new connection, and the disconnect that must remove what the sign-in stored.
TEST_F(SettingsMicrosoftAccount, TheSavedIdSignsInThroughTheBrowserAndMailAndCalendarRunUntilDisconnect) {
  open("settings-microsoft");
  ASSERT_TRUE(shows("settings-microsoft", "No application id is set yet.")) << text_of("settings-microsoft");
  EXPECT_TRUE(shows("settings-microsoft", "Not connected."));
  EXPECT_EQ(s->run_sync("return [...document.querySelectorAll('#settings-microsoft button')]"
                        ".find(b => b.textContent === 'Connect').disabled;"),
            true)
      << "no sign-in can start without an id";

  save_client_id("not-a-guid");
  ASSERT_TRUE(shows("settings-microsoft", "The id was not saved: expected a GUID in the form"))
      << text_of("settings-microsoft");
  EXPECT_FALSE(fs::exists(data() / "microsoft" / "client-id.json"));

  // The spaces around the id must be gone from the saved file, which is compared with the bare
  // constant.
  save_client_id(std::string(" ") + kSavedClientId + " ");
  ASSERT_TRUE(shows("settings-microsoft", "The id you saved is used (3f2a1b0c…).")) << text_of("settings-microsoft");
  EXPECT_EQ(json::parse(read_text_file(data() / "microsoft" / "client-id.json"))["clientId"], kSavedClientId);

  // The profile is set before Connect, because the page shows its name and address as soon as the
  // sign-in completes.
  fake.set_me(kAda, kAda, "Ada Lovelace");
  press("settings-microsoft", "Connect");
  ASSERT_TRUE(shows("settings-microsoft", "Connected as Ada Lovelace (ada@example.org)."))
      << text_of("settings-microsoft") << log();
  EXPECT_TRUE(shows("settings-microsoft", "Mail and calendar: ready."));
  EXPECT_TRUE(shows("settings-microsoft", "E-mail-in: off"));
  // The wait is for the challenge parameter, which shows that the sign-in uses PKCE with SHA-256.
  // The prefix check below then pins the host, the path and the client id.
  const auto urls = wait_for_file_text(handed, "code_challenge_method=S256");
  ASSERT_TRUE(urls) << "the launcher handed the browser the authorize address";
  EXPECT_TRUE(urls->starts_with(
      std::string("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=") + kSavedClientId))
      << *urls;

  const auto tokens = stored_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->account_email, kAda);
  // Each secret the fake handed out must be absent from the files and from the page's markup; the
  // tokens belong in the keyring alone.
  for (const std::string& secret : fake.secrets_issued()) {
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{});
    EXPECT_EQ(s->run_sync("return document.documentElement.outerHTML.includes(" + js_text(secret) + ");"), false);
  }

  // The assistant's mail and calendar tools read the loopback Graph through the new connection.
  fake.add_message("Inbox", json{{"id", "m1"},
                                 {"subject", "Lunch"},
                                 {"from", {{"emailAddress", {{"address", "bea@example.org"}}}}},
                                 {"isRead", false},
                                 {"receivedDateTime", FakeMicrosoft::graph_now()}});
  // The model's answers are queued before the message is sent: first a plan naming both tools,
  // then kRespond, then the reply the user sees.
  proxy.script({{R"({"disposition":"requires_tools","toolCalls":[{"tool":"mail.list","args":{"limit":5},)"
                 R"("why":"Read the inbox."},{"tool":"calendar.list","args":{},"why":"Read the day."}]})"},
                {kRespond},
                {answer("One unread mail.")}});
  s->run_sync("document.getElementById('open-settings').click(); return true;");
  type_in_composer("What is in my inbox and my calendar today?");
  ASSERT_TRUE(assistant_says("One unread mail.")) << turn_report();
  const fs::path ledger = data() / "local-tool-broker" / "v1" / "ledger.sqlite3";
  // Sorting by tool name makes the output independent of which tool ran first. Exactly one
  // completed row for each tool is accepted.
  EXPECT_EQ(sqlite3_cli(ledger, "SELECT tool_name || '|' || terminal_outcome FROM executions ORDER BY tool_name;"),
            "calendar.list|completed\nmail.list|completed\n")
      << sqlite3_cli(ledger, "SELECT outcome || ' ' || record_json FROM audit_events;") << turn_report();
  // The fake's request list covers more than these two reads, so each flag stays true once a
  // matching address was seen.
  bool mailbox = false, calendar = false;
  for (const auto& request : fake.requests()) {
    mailbox = mailbox || request.target.find("/messages") != std::string::npos;
    calendar = calendar || request.target.find("/calendarView") != std::string::npos;
  }
  EXPECT_TRUE(mailbox && calendar);

  open("settings-microsoft");
  ASSERT_TRUE(shows("settings-microsoft", "Connected as Ada Lovelace"));
  press("settings-microsoft", "Disconnect");
  confirm("settings-microsoft");
  ASSERT_TRUE(shows("settings-microsoft", "Disconnected. The tokens were removed from the keyring."))
      << text_of("settings-microsoft");
  EXPECT_TRUE(shows("settings-microsoft", "Not connected."));
  EXPECT_FALSE(stored_tokens());
  EXPECT_FALSE(fs::exists(data() / "microsoft" / "account.json"));
}

// An id in the program's environment wins over the one saved, and the page says so; a sign-in
// that the owner declines at Microsoft, or whose code Microsoft will not exchange, is shown as
// text and stores nothing.
class SettingsMicrosoftEnvironmentId : public SettingsMicrosoftAccount {
 protected:
  // The service knows the environment's id alone, so a sign-in that presented the saved one would
  // not come from a registered application.
  SettingsMicrosoftEnvironmentId() : SettingsMicrosoftAccount(kEnvClientId) {}
  // Set while the fixture is constructed, before SetUp, so the variable is in place when the
  // application is started.
  ScopedEnv client{"ZORVIK_MICROSOFT_CLIENT_ID", std::string(kEnvClientId)};
};

TEST_F(SettingsMicrosoftEnvironmentId, TheEnvironmentsIdIsUsedAndARefusedSignInStoresNothing) {
  open("settings-microsoft");
  ASSERT_TRUE(shows("settings-microsoft",
                    "The id set in this program's environment (ZORVIK_MICROSOFT_CLIENT_ID, "
                    "7e6d5c4b…) is used; it wins over an id saved here."))
      << text_of("settings-microsoft");
  // Saving still writes the file while the environment's id is set. From here on both ids exist,
  // and the address checked below shows which one was used.
  save_client_id(kSavedClientId);
  ASSERT_TRUE(shows("settings-microsoft", "Saved. The id in the environment is still the one used while it is set."));
  EXPECT_TRUE(fs::exists(data() / "microsoft" / "client-id.json"));

  // Microsoft will not exchange the code: the environment's id was the one presented.
  fake.script_token_answer({400, R"({"error":"invalid_grant","error_description":"AADSTS70000: The code was already )"
                                 R"(redeemed."})"});
  press("settings-microsoft", "Connect");
  ASSERT_TRUE(shows("settings-microsoft", "The account was not connected: Microsoft did not accept the sign-in ("))
      << text_of("settings-microsoft") << log();
  EXPECT_TRUE(shows("settings-microsoft", "AADSTS70000"));
  const auto urls = wait_for_file_text(handed, "code_challenge_method=S256");
  ASSERT_TRUE(urls);
  // The address carries the environment's id although another one was saved a moment earlier.
  EXPECT_NE(urls->find(std::string("client_id=") + kEnvClientId), std::string::npos) << *urls;
  EXPECT_TRUE(shows("settings-microsoft", "Not connected."));
  EXPECT_FALSE(stored_tokens());

  // The owner declines at Microsoft.
  fake.deny_authorization("access_denied",
                          "The user has denied access to the scope requested by the client "
                          "application.");
  press("settings-microsoft", "Connect");
  // Both failures begin with "The account was not connected:", so the wait includes the words that
  // follow; otherwise the first attempt's message could satisfy it.
  ASSERT_TRUE(shows("settings-microsoft", "The account was not connected: the sign-in was declined at Microsoft ("))
      << text_of("settings-microsoft");
  EXPECT_FALSE(stored_tokens());
  EXPECT_FALSE(fs::exists(data() / "microsoft" / "account.json"));
}

// E-mail-in and Teams ride on the account: each says why it is not ready while the account is not
// connected; e-mail-in, switched on, shows its secret word once with the subject to write, switched
// off forgets it and switched on again makes a new one; Teams, set up, is switched off from its part.
TEST_F(SettingsMicrosoftAccount, EmailInShowsItsWordOnceAndTeamsSwitchesOffWhileTheAccountCarriesThem) {
  open_messaging("email");
  ASSERT_TRUE(shows("messaging-email", "E-mail works through your Microsoft account, which is not connected."))
      << text_of("messaging-email");
  EXPECT_EQ(s->run_sync("return [...document.querySelectorAll('#messaging-email button')]"
                        ".find(b => b.textContent === 'Switch e-mail on').disabled;"),
            true);
  open_messaging("teams");
  ASSERT_TRUE(shows("messaging-teams", "Not ready: your Microsoft account is not connected."))
      << text_of("messaging-teams");

  // The tokens are put in the store while the application runs, without a browser sign-in. This
  // grant covers mail but not chats, which the Teams part relies on further down.
  store_tokens("Mail.ReadWrite Mail.Send User.Read");
  open_messaging("email");
  // The button is polled, not read once, because it becomes enabled only after the page has
  // learned of the new account.
  ASSERT_TRUE(
      s->wait_for("return ![...document.querySelectorAll('#messaging-email button')]"
                  ".find(b => b.textContent === 'Switch e-mail on').disabled;"))
      << text_of("messaging-email");
  press("messaging-email", "Switch e-mail on");
  ASSERT_TRUE(shows("messaging-email", "E-mail is on. Write from ada@example.org to ada@example.org with this subject"))
      << text_of("messaging-email");
  EXPECT_TRUE(shows("messaging-email", "On: Quillmere reads the mail you send yourself at ada@example.org"));
  // The word is taken from the saved configuration and compared with the field, so the subject
  // offered to the owner is the one the application will look for.
  const json config = json::parse(read_text_file(data() / "email-in" / "config.json"));
  const std::string word = config["secretToken"];
  EXPECT_EQ(s->run_sync("return document.getElementById('email-in-subject').value;"), "@quillmere " + word + " ");

  // Shown once: after the part was left, the word is nowhere in the page.
  open_messaging("teams");
  open_messaging("email");
  ASSERT_TRUE(shows("messaging-email", "On: Quillmere reads"));
  // outerHTML does not contain what a script put into an input's value, so the field is checked
  // separately from the markup.
  EXPECT_EQ(s->run_sync("return document.documentElement.outerHTML.includes(" + js_text(word) +
                        ") || document.getElementById('email-in-subject').value !== '';"),
            false);

  press("messaging-email", "Switch e-mail off");
  confirm("messaging-email");
  ASSERT_TRUE(shows("messaging-email", "Off for ada@example.org. Switching it on again makes a new secret word."))
      << text_of("messaging-email");
  // A missing key and an explicit null both pass, as value falls back to a null json.
  EXPECT_TRUE(json::parse(read_text_file(data() / "email-in" / "config.json")).value("secretToken", json()).is_null());

  // On again: a new word, the old one no longer in the configuration.
  press("messaging-email", "Switch e-mail on");
  ASSERT_TRUE(shows("messaging-email", "E-mail is on.")) << text_of("messaging-email");
  const std::string again = json::parse(read_text_file(data() / "email-in" / "config.json"))["secretToken"];
  // A different word means that a subject written with the old one no longer matches the
  // configuration.
  EXPECT_NE(again, word);
  EXPECT_EQ(s->run_sync("return document.getElementById('email-in-subject').value;"), "@quillmere " + again + " ");

  // Teams: not set up while the grant lacks the chat permission; set up, it is switched off here.
  open_messaging("teams");
  ASSERT_TRUE(shows("messaging-teams", "Microsoft has not yet allowed Quillmere to use your chats"))
      << text_of("messaging-teams");
  EXPECT_TRUE(shows("messaging-teams", "ask Quillmere in the conversation"));
  {
    // The page offers no set-up of its own and points to the conversation, so the test writes the
    // finished configuration itself. HOME is redirected just for this block.
    ScopedEnv app_home("HOME", s->home().string());
    channels::TeamsConfig teams;
    teams.enabled = true;
    teams.selfChatId = "19:self";
    teams.ownerUserId = "00000000-0000-0000-0000-0000000000aa";
    teams.bindingGeneration = random_hex(16);
    ASSERT_TRUE(channels::save_teams_config(teams));
  }
  // This grant replaces the earlier one and adds Chat.ReadWrite, the permission whose absence the
  // page reported above. "Check again" then makes the open page read the state anew.
  store_tokens("Mail.ReadWrite Chat.ReadWrite User.Read");
  press("messaging-teams", "Check again");
  ASSERT_TRUE(shows("messaging-teams", "On: Quillmere answers what you write in your Teams chat with yourself."))
      << text_of("messaging-teams");
  press("messaging-teams", "Switch Teams off");
  confirm("messaging-teams");
  ASSERT_TRUE(shows("messaging-teams", "Teams is off.")) << text_of("messaging-teams");
  EXPECT_TRUE(shows("messaging-teams", "Not set up."));
  // Switching off leaves the file in place and records it there as disabled.
  EXPECT_EQ(json::parse(read_text_file(data() / "teams" / "config.json"))["enabled"], false);
}

}  // namespace
}  // namespace zorvik::test
