// The Microsoft account against the loopback identity platform and Graph over real TLS, with the
// session's real Secret Service: the sign-in in a browser (Debian's curl following the redirect
// into the program's listener), the stored tokens and their refresh, the Graph client and the
// account commands. One suite: its tests share the one credential of the test keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include "base/clock.h"
#include "core/foundation/command_call.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/launcher/os_handler.h"
#include "core/microsoft/commands.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/sign_in.h"
#include "core/web/host_lookup.h"
#include "platform/loopback_socket.h"
#include "support/fake_microsoft.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::microsoft {
namespace {

using test::outcome;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake is built with the same id that the environment holds, so the two must stay equal. Its
// first eight characters are the preview the client id status shows.
constexpr const char* kClientId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The file needs both the shell line and the owner's execute bit, because it is started as a
// program in place of the desktop's browser.
void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The key must follow ? or & and be followed by =, so "code" does not match inside
// "code_challenge=...". The value runs to the next & and is then decoded; a missing key gives "".
// The key goes into the pattern unescaped, so pass plain names without pattern characters.
std::string query_value(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)"))) return "";
  return test::FakeMicrosoft::decode(m[1].str());
}

// Each test runs the real sign-in, store and Graph code against the fake, with a folder of its own
// as HOME. The order of the members matters: the environment override needs the folder's path, the
// trusted CA needs the fake, and the two paths need bin. They are destroyed in reverse, so nothing
// loses what it was built from.
class MicrosoftAccount : public ::testing::Test {
 protected:
  // As the first member it is built before the others and destroyed after them. TearDown runs
  // before members are destroyed, so its removal of the stored tokens still falls within this
  // turn.
  test::KeyringTargetTurn microsoft_tokens_turn{"microsoft-tokens"};
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv client_env{"ZORVIK_MICROSOFT_CLIENT_ID", kClientId};
  test::FakeMicrosoft fake{kClientId};
  test::TrustedCa trust{fake.ca_pem()};
  test::TempDir bin;
  // Both scripts write the URL they receive as their second argument here, which is how a test
  // learns the port and the state of a run.
  fs::path handed = bin.path() / "handed-url";
  // What curl received at the end of the redirects, which is the page the program's own listener
  // answered.
  fs::path page = bin.path() / "page.html";

  void SetUp() override {
    web::clear_test_resolve_table();
    // Both names lead to the fake's port on the loopback, so the code under test keeps using its
    // real https URLs.
    for (const char* host : {"login.microsoftonline.com", "graph.microsoft.com"})
      web::set_test_resolve_entry(host, {{"127.0.0.1"}, true, 0ms, std::nullopt, fake.port()});
    // The keyring outlives the test process, so a record left by an aborted run would make a test
    // start with an account connected.
    ASSERT_TRUE(forget_microsoft_account());
    // Bounds a sign-in whose callback never arrives, and gives the browser script's curl, with the
    // same 20 seconds, time to finish.
    set_sign_in_wait_for_testing(20s);
    // The desktop's browser: curl, trusting the fake's CA, following the redirect to the listener.
    write_script(bin.path() / "browser",
                 "printf '%s' \"$2\" > '" + handed.string() + "'\nexec /usr/bin/curl -sS -L --max-time 20 --cacert '" +
                     ca_file().string() + "' --connect-to login.microsoftonline.com:443:127.0.0.1:" +
                     std::to_string(fake.port()) + " -o '" + page.string() + "' \"$2\"");
    // A browser that only records what it was handed, for the tests that play the callback.
    write_script(bin.path() / "recorder", "printf '%s' \"$2\" > '" + handed.string() + "'");
    // The browser that completes the sign-in is the default; start_recorded_flow swaps in the
    // recorder.
    launcher::set_os_handler_for_testing(bin.path() / "browser");
  }
  void TearDown() override {
    (void)forget_microsoft_account();
    // The wait, the handler and the resolve table are settings of the process, not of the fixture,
    // so they would carry over into the next test.
    reset_sign_in_wait_for_testing();
    launcher::reset_os_handler_for_testing();
    web::clear_test_resolve_table();
    // A halt left on would make the outbound calls of later tests fail. The callback just reports
    // success, so the release has nothing to record.
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
  }

  // Written on first use. SetUp calls this while it puts the browser script together, so the file
  // is there before curl needs it.
  fs::path ca_file() {
    const fs::path file = bin.path() / "ca.pem";
    if (!fs::exists(file)) test::write_file(file, fake.ca_pem());
    return file;
  }

  // Runs the body of the command's row directly. An unknown name marks the test as failed and
  // still returns an error, so the caller has a value to look at.
  static foundation::CommandOutcome command(std::string_view name, const Json& args = Json::object()) {
    for (const auto& row : kCommandRows)
      if (row.name == name) return row.body(foundation::CommandRequest{name, args, "main", {}, nullptr});
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(OrderedJson("no command"));
  }

  // A record stored as a sign-in would have left it, with a live refresh token of the fake.
  StoredTokens store_live(std::uint64_t expires_in, std::optional<std::vector<std::string>> scopes = std::nullopt) {
    // The fake knows this pair, so a refresh or a Graph call with it is answered as after a real
    // sign-in.
    auto [access, refresh] = fake.mint();
    // The clock is read once so that the times agree: expires_at is exactly expires_in ahead, and
    // created_at equals updated_at. Setting those two 100 seconds back lets a test tell a creation
    // time that was kept from one that was written anew.
    const std::uint64_t now = unix_now_secs();
    StoredTokens tokens{.access_token = access,
                        .refresh_token = refresh,
                        .expires_at = now + expires_in,
                        .account_email = "ada@example.org",
                        .account_name = "Ada Lovelace",
                        .created_at = now - 100,
                        .updated_at = now - 100,
                        .granted_scopes = std::move(scopes)};
    EXPECT_TRUE(save_microsoft_tokens(tokens));
    // Gives back exactly what was saved, so a test can compare it as a whole with stored() later.
    return tokens;
  }

  // Two things can go wrong, a store that cannot be read and a store that holds no record, and the
  // message tells them apart. Either way an empty record comes back so the test can run on.
  static StoredTokens stored() {
    auto read = microsoft_token_store();
    EXPECT_TRUE(read && *read) << (read ? "none stored" : outcome(read.error()));
    return read && *read ? **read : StoredTokens{};
  }

  // Every file under the home folder, read whole.
  std::string everything_on_disk() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      if (entry.is_regular_file()) all += test::read_text_file(entry.path());
    return all;
  }

  // Runs the sign-in with the recorder as browser; gives the callback port and the state.
  struct Flow {
    // A future from std::async waits in its destructor until the run has ended. A test that
    // returns early therefore blocks until the sign-in finishes or reaches its deadline.
    std::future<Result<StoredTokens>> result;
    // Stays 0 when no URL was handed over, which callers check before they connect.
    std::uint16_t port = 0;
    std::string state;
  };
  // The sign-in blocks until its callback arrives, so it runs on a thread of its own while the
  // test reads the recorded URL and plays the browser.
  Flow start_recorded_flow() {
    launcher::set_os_handler_for_testing(bin.path() / "recorder");
    // A test may start several runs in a row; the URL left by the last one would satisfy the wait
    // below at once and give a dead port and an old state.
    fs::remove(handed);
    Flow flow;
    flow.result = std::async(std::launch::async, [] { return run_microsoft_oauth({}); });
    // Waits for text and not just for the file, because the shell creates the file before printf
    // has filled it.
    const auto url = test::wait_for_file_text(handed, "code_challenge_method=S256");
    EXPECT_TRUE(url);
    if (!url) return flow;
    const std::string redirect = query_value(*url, "redirect_uri");
    // With the prefix cut off, stoi reads the digits and stops at the first other character, so
    // "43210/..." gives 43210.
    flow.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://localhost:").size())));
    flow.state = query_value(*url, "state");
    return flow;
  }
  // Sends `request` to the flow's listener as a browser would; gives the page answered.
  static std::string call_back(const Flow& flow, const std::string& request) {
    auto socket = platform::connect_loopback(flow.port);
    EXPECT_TRUE(socket);
    if (!socket) return "";
    if (!request.empty()) {
      EXPECT_FALSE(socket->write_all(request));
    }
    // Ending the write side tells the listener that no more is coming. With an empty request this
    // is all it ever sees, which is the silent case.
    socket->shutdown_write();
    // Reads until the listener closes, so the result holds the status line and headers ahead of
    // the page; callers compare its end.
    return socket->read_until_closed();
  }
};

TEST_F(MicrosoftAccount, ConnectKeepsTheTokensInTheKeyringAloneAndDisconnectForgetsThem) {
  std::string err;
  foundation::CommandOutcome reply;
  // Standard error is captured around the whole connect so that it can be searched below for the
  // log line and for leaked tokens.
  err = test::stderr_of([&] { reply = command("microsoft_connect"); });
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["connected"], true);
  EXPECT_EQ((*reply)["accountEmail"], "ada@example.org");
  EXPECT_EQ((*reply)["accountName"], "Ada Lovelace");
  // The expiry is reckoned from the moment of the token answer, a little before this line reads
  // the clock, hence the margin of a minute.
  EXPECT_NEAR((*reply)["expiresAt"].get<double>(), static_cast<double>(unix_now_secs() + 3600), 60);
  EXPECT_NE(test::read_text_file(page).find("✓ Microsoft account connected"), std::string::npos);
  EXPECT_NE(err.find("[microsoft-oauth] opened browser for http://localhost:"), std::string::npos) << err;

  // What the browser was handed: PKCE S256 and a state, no secret.
  const std::string url = test::read_text_file(handed);
  EXPECT_TRUE(url.starts_with("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=" +
                              std::string(kClientId) + "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A"))
      << url;
  EXPECT_EQ(query_value(url, "state").size(), 22u);
  // An S256 challenge is a SHA-256 digest in base64url without padding: 256 bits at 6 a character
  // is 42.7, so 43 characters.
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);

  // The record is in the Secret Service under its target, as another tool of the session sees it.
  const auto looked_up =
      test::run_process({"/usr/bin/secret-tool", "lookup", "target", "ai.zorvik.studio.microsoft.tokens"});
  ASSERT_EQ(looked_up.exit_code, 0) << looked_up.err;
  // Reads the text with the program's own parser, which shows that what lies in the keyring is a
  // whole record.
  const auto record = stored_tokens_from_text(looked_up.out);
  ASSERT_TRUE(record) << outcome(record.error());
  EXPECT_TRUE(record->access_token.starts_with("at-"));
  EXPECT_TRUE(record->refresh_token.starts_with("rt-"));
  EXPECT_EQ(record->granted_scopes, (std::vector<std::string>{"offline_access", "User.Read", "Calendars.ReadWrite",
                                                              "Mail.Read", "Mail.Send", "Mail.ReadWrite"}));

  // Nothing issued by the identity platform is on disk, in a reply, or on standard error.
  const std::string on_disk = everything_on_disk();
  // This also proves the scan reached the files: were on_disk empty, the searches for secrets
  // below would pass without showing anything.
  EXPECT_NE(on_disk.find("ada@example.org"), std::string::npos);  // account.json is there
  for (const auto& secret : fake.secrets_issued()) {
    EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;
    EXPECT_EQ(reply->dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  // The mask keeps the bits of group and others: a mode of 0600 gives 0, while 0644 would give 044
  // and fail.
  EXPECT_EQ(test::mode_of(home.path() / ".zorvik-studio" / "microsoft" / "account.json") & 077u, 0u);

  auto status = command("microsoft_status");
  ASSERT_TRUE(status);
  // Comparing the dumps covers field order and values at once, so status must report the very
  // expiry that connect replied with.
  EXPECT_EQ(status->dump(), reply->dump());

  // Graph answers for the stored token; once it is due, through a refresh that rotates it.
  auto me = graph_get_json("/me");
  ASSERT_TRUE(me) << outcome(me.error());
  EXPECT_NE(me->find("Ada Lovelace"), std::string::npos);
  StoredTokens due = stored();
  // The token is still valid for 30 seconds, yet it counts as due, so it is replaced before it can
  // run out in the middle of a call.
  due.expires_at = unix_now_secs() + 30;
  ASSERT_TRUE(save_microsoft_tokens(due));
  const auto before = fake.token_requests();
  me = graph_get_json("/me");
  ASSERT_TRUE(me) << outcome(me.error());
  // One Graph call may cost just one refresh; a second would spend another rotation of the refresh
  // token.
  EXPECT_EQ(fake.token_requests(), before + 1);
  const StoredTokens refreshed = stored();
  EXPECT_NE(refreshed.refresh_token, due.refresh_token);
  EXPECT_GT(refreshed.expires_at, unix_now_secs() + 3000);
  // A refresh changes the tokens and the expiry, but the record keeps the time and the name of the
  // original sign-in.
  EXPECT_EQ(refreshed.created_at, due.created_at);
  EXPECT_EQ(refreshed.account_email, "ada@example.org");

  auto gone = command("microsoft_disconnect");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, OrderedJson(true));
  EXPECT_TRUE(command("microsoft_disconnect"));  // twice is fine
  status = command("microsoft_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"connected":false,"accountEmail":null,"accountName":null,"expiresAt":null})");
  EXPECT_EQ(outcome(graph_get_json("/me")), "not_connected: " + std::string(kNotConnectedMessage));
  // Asks the keyring from outside the program: a lookup that finds nothing exits with a code other
  // than 0.
  EXPECT_NE(
      test::run_process({"/usr/bin/secret-tool", "lookup", "target", "ai.zorvik.studio.microsoft.tokens"}).exit_code,
      0);
  EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio" / "microsoft" / "account.json"));
}

TEST_F(MicrosoftAccount, TheAccountIsNamedByItsMailElseItsPrincipalAndAFailedQueryNamesNoOne) {
  // With no mail address in the answer, the principal name has to stand in for the account's
  // e-mail.
  fake.set_me(std::nullopt, "ada@example.onmicrosoft.com", "Ada");
  auto reply = command("microsoft_connect");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["accountEmail"], "ada@example.onmicrosoft.com");
  EXPECT_EQ((*reply)["accountName"], "Ada");

  // The name query fails after the tokens were granted, so the connect still succeeds. Both names
  // must be null and not Ada's from the sign-in before, since this may be a different account.
  fake.set_graph_answer("/v1.0/me", {500, R"({"error":{"code":"generalException"}})", {}});
  reply = command("microsoft_connect");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_TRUE((*reply)["accountEmail"].is_null());
  EXPECT_TRUE((*reply)["accountName"].is_null());
  EXPECT_EQ((*command("microsoft_status"))["connected"], true);
}

TEST_F(MicrosoftAccount, ACallbackThatFailsShowsTheFixedPageAndNamesItsFault) {
  const std::string connected = connected_page();
  const std::string failed = failed_page();
  struct Case {
    std::string name;
    // A function and not a fixed text, because the state to send back is known only once the run
    // has started.
    std::function<std::string(const Flow&)> request;  // empty: the connection closes silent
    // Compared as a prefix, since some messages go on with text that differs from run to run, such
    // as the expected state.
    std::string result;
  };
  // The cases also fix the order of the checks. A denial without a state is reported as the
  // missing state, not as the denial, and the made-up code passes the state check and fails only
  // at the token exchange.
  const std::vector<Case> cases = {
      {"foreign state", [](const Flow&) { return "GET /oauth/callback?code=abc&state=forged HTTP/1.1\r\n\r\n"; },
       "auth: state mismatch (CSRF check failed): got=forged expected="},
      {"denied with description",
       [](const Flow& f) {
         return "GET /oauth/callback?error=access_denied&error_description=User+cancelled&state=" + f.state +
                " HTTP/1.1\r\n\r\n";
       },
       "auth: access_denied: User cancelled"},
      {"denied without state",
       [](const Flow&) { return "GET /oauth/callback?error=access_denied&error_description=%3Cb%3E HTTP/1.1\r\n\r\n"; },
       "parse: no `state` in callback"},
      {"no code", [](const Flow& f) { return "GET /oauth/callback?state=" + f.state + " HTTP/1.1\r\n\r\n"; },
       "parse: no `code` in callback"},
      {"no request line", [](const Flow&) { return std::string(); }, "parse: no request line"},
      {"a code the platform never gave",
       [](const Flow& f) { return "GET /oauth/callback?code=made-up&state=" + f.state + " HTTP/1.1\r\n\r\n"; },
       "auth: token exchange status=400: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow = start_recorded_flow();
    ASSERT_NE(flow.port, 0);
    const std::string answer = call_back(flow, c.request(flow));
    // Longer than the sign-in's own 20 seconds, so a run that misses its callback ends with its
    // timeout error and not with a failed wait here.
    ASSERT_EQ(flow.result.wait_for(30s), std::future_status::ready);
    const auto result = flow.result.get();
    EXPECT_TRUE(outcome(result).starts_with(c.result)) << outcome(result);
    EXPECT_TRUE(answer.ends_with(failed)) << answer;
    // The description %3Cb%3E decodes to a tag; text from the callback must not reach the page.
    EXPECT_EQ(answer.find("<b>"), std::string::npos);
    EXPECT_EQ(answer.find(connected), std::string::npos);
    // The listener is gone with the run.
    EXPECT_FALSE(platform::connect_loopback(flow.port));
  }
  // Seven runs would be no better than one if any had stored something: after all these failures
  // the keyring must still hold no record.
  EXPECT_FALSE(microsoft_token_store().value());
}

TEST_F(MicrosoftAccount, TheSignInEndsAtItsDeadlineAndRefusesAClientIdThatIsNoGuid) {
  // The recorder never calls back, so this short wait is what ends the run.
  set_sign_in_wait_for_testing(300ms);
  Flow flow = start_recorded_flow();
  ASSERT_EQ(flow.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome(flow.result.get()), "timeout: OAuth flow timed out. Click Connect to try again.");
  EXPECT_FALSE(platform::connect_loopback(flow.port));

  // Clears the URL of the run above, so that a file found at the end could come only from the
  // refused sign-in.
  fs::remove(handed);
  // Length and dashes are right, but the last group holds a g, which is no hex digit.
  test::ScopedEnv bad{"ZORVIK_MICROSOFT_CLIENT_ID", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0"};
  EXPECT_EQ(outcome(run_microsoft_oauth({})), "config_missing: " + std::string(kConfigMissingMessage));
  // The handler is still the recorder; had it been started, this pause gives it time to write its
  // file.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(handed));  // no browser was started
}

TEST_F(MicrosoftAccount, TheClientIdComesFromTheEnvironmentTheSavedFileOrTheBuild) {
  // Gives the whole reply as text, so the checks cover the order of the fields and any field added
  // later.
  const auto status = [&] {
    auto reply = command("microsoft_client_id_status");
    EXPECT_TRUE(reply);
    return reply ? reply->dump() : std::string();
  };
  EXPECT_EQ(status(), R"({"configured":true,"usesPlaceholder":false,"source":"env","clientIdPreview":"0f1e2d3c…"})");
  {
    // A value of nothing but blanks counts as unset, and the search goes on to the saved file and
    // then the build. It stays in force for this block, since a real value would hide the file.
    test::ScopedEnv blank{"ZORVIK_MICROSOFT_CLIENT_ID", "  \t "};
    // The build names no client id of its own.
    EXPECT_EQ(status(), R"({"configured":false,"usesPlaceholder":true,"source":"bundled","clientIdPreview":"…"})");
    EXPECT_EQ(outcome(run_microsoft_oauth({})).substr(0, 15), "config_missing:");

    auto saved =
        command("microsoft_set_client_id", Json{{"args", {{"client_id", "  AB1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0 "}}}});
    ASSERT_TRUE(saved) << saved.error().dump();
    EXPECT_EQ(saved->dump(),
              R"({"configured":true,"usesPlaceholder":false,"source":"file","clientIdPreview":"AB1E2D3C…"})");
    const fs::path file = home.path() / ".zorvik-studio" / "microsoft" / "client-id.json";
    const std::string kept = test::read_text_file(file);
    // The blanks around the id are trimmed, but the case of its letters is kept as typed.
    EXPECT_NE(kept.find("\"clientId\": \"AB1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0\""), std::string::npos) << kept;

    struct Refusal {
      Json args;
      std::string kind;
      std::string message;
    };
    // The second id has the right length and number of dashes, but its first dash sits one place
    // too far, giving groups of 9 and 3. The third differs from a valid id only in its last
    // character.
    for (const auto& r : std::vector<Refusal>{
             {Json{{"args", {{"client_id", "   "}}}}, "invalid", "client_id is empty"},
             {Json{{"args", {{"client_id", "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0"}}}}, "invalid",
              "expected a GUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (your Azure App Registration's "
              "Application (client) ID)."},
             {Json{{"args", {{"client_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"}}}}, "invalid",
              "expected a GUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (your Azure App Registration's "
              "Application (client) ID)."},
         }) {
      auto refused = command("microsoft_set_client_id", r.args);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error()["kind"], r.kind);
      EXPECT_EQ(refused.error()["message"], r.message);
      // A refused id must leave the one saved earlier untouched, byte for byte.
      EXPECT_EQ(test::read_text_file(file), kept);
    }
    EXPECT_FALSE(command("microsoft_set_client_id", Json::object()));

    auto cleared = command("microsoft_clear_client_id");
    ASSERT_TRUE(cleared);
    // With the file gone and the environment still blank, the build is the one source left.
    EXPECT_EQ((*cleared)["source"], "bundled");
    EXPECT_FALSE(fs::exists(file));
    // Clearing when no file exists is a success as well.
    EXPECT_TRUE(command("microsoft_clear_client_id"));
  }
  // An environment value that is no GUID shows as such.
  test::ScopedEnv odd{"ZORVIK_MICROSOFT_CLIENT_ID", " not-a-guid "};
  // A value that is not blank wins even when it is no GUID, so the source stays env and no other
  // is tried. The preview is the first eight characters after trimming: "not-a-guid" gives
  // "not-a-gu".
  EXPECT_EQ(status(), R"({"configured":false,"usesPlaceholder":true,"source":"env","clientIdPreview":"not-a-gu…"})");
}

TEST_F(MicrosoftAccount, ARefreshKeepsWhatTheAnswerLeavesOutAndStoresNothingItCannotRead) {
  struct Case {
    std::string name;
    std::optional<test::FakeMicrosoft::Scripted> answer;  // none: the fake's own rotation
    std::string result;
  };
  const std::vector<Case> cases = {
      {"rotation", std::nullopt, "ok"},
      {"bare answer", test::FakeMicrosoft::Scripted{200, R"({"access_token":"at-bare"})", {}}, "ok"},
      {"not JSON", test::FakeMicrosoft::Scripted{200, "<html>at-leak</html>", {}}, "parse: refresh JSON: "},
      {"no access token", test::FakeMicrosoft::Scripted{200, R"({"refresh_token":"rt-x"})", {}},
       "auth: no access_token in refresh response"},
      {"throttled", test::FakeMicrosoft::Scripted{429, R"({"error":"temporarily_unavailable"})", {"Retry-After: 7"}},
       "auth: refresh status=429: {\"error\":\"temporarily_unavailable\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores a new record that is due in 30 seconds, so no case depends on what the one
    // before left behind.
    const StoredTokens before = store_live(30, std::vector<std::string>{"User.Read", "Mail.Read"});
    if (c.answer) fake.script_token_answer(*c.answer);
    auto lease = foundation::take_outbound_lease();
    ASSERT_TRUE(lease);
    auto got = microsoft_access_token(*lease);
    EXPECT_TRUE(outcome(got).starts_with(c.result)) << outcome(got);
    const StoredTokens after = stored();
    // After a failed refresh the whole record must be as before, the old refresh token included,
    // so that a later call can try again.
    if (c.result != "ok") {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(*got, after);
    EXPECT_NE(after.access_token, before.access_token);
    // The bare answer states no lifetime and still ends up 3600 seconds ahead, so an hour is
    // assumed when none is given.
    EXPECT_NEAR(static_cast<double>(after.expires_at), static_cast<double>(unix_now_secs() + 3600), 60);
    EXPECT_EQ(after.created_at, before.created_at);
    if (c.name == "bare answer") {
      // An answer without a refresh token means the old one goes on; storing an empty one would
      // force a new sign-in.
      EXPECT_EQ(after.refresh_token, before.refresh_token);
      EXPECT_EQ(after.granted_scopes, before.granted_scopes);
    } else {
      EXPECT_NE(after.refresh_token, before.refresh_token);
    }
  }
  // The refresh asked for the recorded scopes; with none recorded, for the defaults.
  const auto last_token_body = [&] {
    std::string body;
    // Each match overwrites the one before, so the body of the latest token request is left.
    for (const auto& r : fake.requests())
      if (r.target == "/common/oauth2/v2.0/token") body = r.body;
    return test::FakeMicrosoft::form(body);
  };
  EXPECT_EQ(last_token_body()["scope"], "User.Read Mail.Read");
  // An empty list of scopes is treated like none recorded: the refresh asks for the defaults and
  // not for nothing.
  store_live(30, std::vector<std::string>{});
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(microsoft_access_token(*lease));
  EXPECT_EQ(last_token_body()["scope"],
            "offline_access User.Read Calendars.ReadWrite Mail.Read Mail.Send Mail.ReadWrite");
  EXPECT_EQ(last_token_body()["client_id"], kClientId);

  // Not due (90 s left, well clear of the minute's edge that a slow keyring write could cross):
  // no request at all.
  const auto requests = fake.token_requests();
  const StoredTokens fresh = store_live(90);
  auto same = microsoft_access_token(*lease);
  ASSERT_TRUE(same);
  // With 90 seconds left the stored record comes back unchanged, where 30 seconds led to a refresh
  // above.
  EXPECT_EQ(*same, fresh);
  EXPECT_EQ(fake.token_requests(), requests);

  StoredTokens empty = store_live(10);
  // The record is due but has nothing to refresh with, so the call must fail before a request goes
  // out and leave the record as it is.
  empty.refresh_token.clear();
  ASSERT_TRUE(save_microsoft_tokens(empty));
  EXPECT_EQ(outcome(microsoft_access_token(*lease)), "auth: no refresh_token; reconnect required");
  EXPECT_EQ(fake.token_requests(), requests);
  EXPECT_EQ(stored(), empty);
}

TEST_F(MicrosoftAccount, ARevokedRefreshTokenIsSentOnceUntilANewSignIn) {
  store_live(10);
  fake.revoke_refresh_tokens();
  const auto before = fake.token_requests();
  const std::string refused = outcome(graph_get_json("/me"));
  EXPECT_EQ(refused, "auth: invalid_grant: AADSTS700082: The refresh token has expired.");
  // The second call gives the same error without asking again: the count below rises by one for
  // the two calls together.
  EXPECT_EQ(outcome(graph_get_json("/me")), refused);
  EXPECT_EQ(fake.token_requests(), before + 1);
  EXPECT_TRUE(microsoft_token_store().value());  // the record stays for the owner to reconnect

  // A sign-in's new tokens are tried again.
  store_live(10);
  // The stored record now holds a different refresh token, so the earlier refusal no longer
  // applies and one more request goes out.
  EXPECT_TRUE(graph_get_json("/me"));
  EXPECT_EQ(fake.token_requests(), before + 2);
}

TEST_F(MicrosoftAccount, ADisconnectDuringARefreshIsNotUndoneByItsAnswer) {
  store_live(10);
  // Has to be set before the call starts, or the refresh could be answered before the disconnect.
  fake.hold_next_refresh();
  auto call = std::async(std::launch::async, [] { return graph_get_json("/me"); });
  // From here the refresh request has been sent but not answered, which is the gap the disconnect
  // has to fall into.
  ASSERT_TRUE(test::wait_until([&] { return fake.refresh_is_held(); }, 20));
  ASSERT_TRUE(command("microsoft_disconnect"));
  fake.release_refresh();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  // The late answer carries good tokens, but the record they belong to is gone. Saving them would
  // connect the account again, so the call must drop them and report no connection.
  EXPECT_EQ(outcome(call.get()), "not_connected: " + std::string(kNotConnectedMessage));
  EXPECT_FALSE(microsoft_token_store().value());
  EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio" / "microsoft" / "account.json"));
}

TEST_F(MicrosoftAccount, TheGraphClientEncodesBlanksQuotesErrorsAndPassesOnThrottling) {
  store_live(3600);
  // The fake is given the target as it must arrive, with %20, while the caller below passes a
  // plain blank; the $, & and = stay as they are.
  fake.set_graph_answer("/v1.0/me/messages?$top=1&$orderby=receivedDateTime%20desc", {200, R"({"value":[]})", {}});
  auto listed = graph_get_json("/me/messages?$top=1&$orderby=receivedDateTime desc");
  ASSERT_TRUE(listed) << outcome(listed.error());
  EXPECT_EQ(*listed, R"({"value":[]})");

  // The quote is cut at 400 characters, not bytes: 399 x and the é make 400 characters but 401
  // bytes in UTF-8. A cut by bytes would split the é in two.
  const std::string long_body = std::string(399, 'x') + "é" + std::string(600, 'y');
  fake.set_graph_answer("/v1.0/missing", {404, long_body, {}});
  EXPECT_EQ(outcome(graph_get_json("/missing")), "upstream: GET /missing status=404: " + std::string(399, 'x') + "é");

  fake.set_graph_answer("/v1.0/me/sendMail", {202, "", {}});
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto sent = graph_post_json("/me/sendMail", R"({"message":{}})", *lease);
  ASSERT_TRUE(sent) << outcome(sent.error());
  // A 202 without a body is a success with an empty text, not a parse error.
  EXPECT_EQ(*sent, "");
  const auto posted = fake.requests().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(posted.body, R"({"message":{}})");

  fake.set_graph_answer("/v1.0/me/chats", {429, R"({"error":{"code":"TooManyRequests"}})", {"Retry-After: 1000"}});
  auto throttled = graph_get_json("/me/chats");
  ASSERT_FALSE(throttled);
  EXPECT_EQ(outcome(throttled.error()), R"(upstream: GET /me/chats status=429: {"error":{"code":"TooManyRequests"}})");
  EXPECT_TRUE(throttled.error().retryable);
  ASSERT_TRUE(throttled.error().details);
  // The server asked for 1000 seconds, but the wait passed on is capped at 300.
  EXPECT_EQ((*throttled.error().details)["retryAfterSeconds"], 300);

  // An extra header goes after the token, and a header of the caller's content type is kept alone.
  fake.set_graph_answer("/v1.0/me", {200, "{}", {}});
  ASSERT_TRUE(graph_get_json("/me", std::pair<std::string, std::string>{"Prefer", "IdType=\"ImmutableId\""}));
  EXPECT_EQ(fake.requests().back().header_names[1], "authorization");
  EXPECT_EQ(fake.requests().back().header("prefer"), "IdType=\"ImmutableId\"");
  auto plain =
      pinned_request("POST", "https://graph.microsoft.com/v1.0/me", {{"content-type", "text/plain"}}, "x", 5, *lease);
  ASSERT_TRUE(plain);
  EXPECT_EQ(fake.requests().back().header("content-type"), "text/plain");

  // Taken before the refused methods and the call without an account, so the comparison after them
  // shows that none of them reached the network.
  const auto count = fake.requests().size();
  // The lower-case "get" is refused too, so methods are matched by their exact spelling.
  for (const char* method : {"DELETE", "PUT", "get"})
    EXPECT_EQ(outcome(pinned_request(method, "https://graph.microsoft.com/v1.0/me", {}, std::nullopt, 5, *lease)),
              "invalid: unsupported pinned HTTP method");
  ASSERT_TRUE(forget_microsoft_account());
  EXPECT_EQ(outcome(graph_get_json("/me")), "not_connected: " + std::string(kNotConnectedMessage));
  EXPECT_EQ(fake.requests().size(), count);

  // The emergency stop drops an answer that comes after it.
  store_live(3600);
  // A live token is stored first, so the error can come only from the halt and not from a missing
  // account. TearDown releases the halt.
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(outcome(graph_get_json("/me")), "halted: outbound operation cancelled by global halt");
}

TEST_F(MicrosoftAccount, ABrokenRecordIsAnErrorAndAnEmptyOneIsNoAccount) {
  // Goes to the credential directly, since save_microsoft_tokens writes a proper record and could
  // not leave text like this.
  ASSERT_TRUE(foundation::write_os_credential(kTokensTarget, kTokensUser, "{not json", false));
  auto broken = microsoft_token_store();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "parse");
  EXPECT_TRUE(broken.error().message.starts_with("decode: ")) << broken.error().message;
  auto status = command("microsoft_status");
  ASSERT_TRUE(status);
  // The status command turns the unreadable record into "not connected", while the store itself
  // reports the error.
  EXPECT_EQ((*status)["connected"], false);

  // An empty text is read as no record at all, so the result is not_connected and not a parse
  // error.
  ASSERT_TRUE(foundation::write_os_credential(kTokensTarget, kTokensUser, "", false));
  EXPECT_EQ(outcome(graph_get_json("/me")), "not_connected: " + std::string(kNotConnectedMessage));
}

// A keyring that cannot be reached is no disconnected account: the Teams and e-mail pollers must
// not switch themselves off over it. The session bus is chosen once per process, so the check
// runs in a child pointed at no bus.
TEST_F(MicrosoftAccount, AnUnreachableKeyringIsAStoreErrorNotADisconnection) {
  // The variable is set only for the child started below, so this branch holds the real checks and
  // returns before it could start another child.
  if (std::getenv("ZORVIK_TEST_NO_KEYRING_CHILD") != nullptr) {
    auto read = microsoft_token_store();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "io");
    EXPECT_TRUE(read.error().message.starts_with("read Microsoft tokens: CredReadW: ")) << read.error().message;
    // Graph passes the store's error on unchanged; not_connected here would be taken for an
    // account that was removed.
    EXPECT_EQ(outcome(graph_get_json("/me")), outcome(read.error()));
    return;
  }
  test::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"ZORVIK_TEST_NO_KEYRING_CHILD", "1"},
                                                   {"HOME", home.path().string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  // Starts this same test binary again, filtered to this one test, so the child meets the bus
  // address before it has opened any connection.
  const auto child = test::run_process(
      {"/proc/self/exe", "--gtest_filter=MicrosoftAccount.AnUnreachableKeyringIsAStoreErrorNotADisconnection"},
      options);
  // The child's exit code is 0 only if its checks held; its output is added so that a failure
  // inside it can be read here.
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

}  // namespace
}  // namespace zorvik::microsoft
