// The legacy runtime's leftovers contained at start: its plugin folders and references, its
// reading of the owner's bot and its secret files, the one-time clearing of weak pairings, and the
// adoption of its bot token through a loopback Bot API.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/foundation/os_credential_store.h"
#include "core/setup/legacy_containment.h"
#include "core/web/host_lookup.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"
#include "support/telegram_bot_api.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

using zorvik::test::stderr_of;

using zorvik::test::write_private_file;

// The backups beside a configuration whose names begin with `infix` after the file name.
std::vector<fs::path> backups_of(const fs::path& config, std::string_view infix) {
  // Looks only in the configuration's own folder, which must exist because directory_iterator
  // throws otherwise. The order of the results is not defined, so callers check that there is
  // exactly one before they take the front.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(config.parent_path()))
    if (entry.path().filename().string().starts_with(config.filename().string() + std::string(infix)))
      found.push_back(entry.path());
  return found;
}

// Parses the log one line at a time, in the order it was written. A last line without a newline
// still counts: `end` is then npos, substr stops at the end of the text, and the loop ends. An
// empty log gives no events, while a blank line within it would not parse.
std::vector<Json> audit_events(const fs::path& home) {
  std::vector<Json> events;
  const std::string log = test::read_text_file(home / ".zorvik-studio" / "audit.log.jsonl");
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = log.find('\n', at);
    events.push_back(Json::parse(log.substr(at, end - at)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return events;
}

// A home folder of its own, with the two configuration paths.
struct Home {
  // First, because the other members read its path in their initializers, and so it is also
  // removed last. `owned` lies in the application's own folder and `foreign` in the home's
  // .openclaw; the tests below expect the two to be treated differently in places.
  test::TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  fs::path runtime = dir.path() / ".zorvik-studio" / "agent-runtime";
  fs::path owned = runtime / "openclaw.json";
  fs::path foreign = dir.path() / ".openclaw" / "openclaw.json";
  fs::path plugins = runtime / "plugins";
};

// Folders and references follow different rules. A folder is deleted only where it really lies in
// the plugins folder, while a reference is dropped for ending in the plugin's name, wherever it
// points.
TEST(ContextPluginCull, PluginFoldersGoOnlyInsideThePluginsFolderAndEveryReferenceGoes) {
  Home home;
  const fs::path inside = home.plugins / "kelvar-context";
  // The same name one level up, beside the plugins folder. The load path written with ".." leads
  // here: that reference must go, but this folder and its file must stay.
  const fs::path escaped = home.runtime / "kelvar-context";
  write_private_file(inside / "index.js", "x");
  write_private_file(escaped / "keep.txt", "mine");
  // Three of the four load paths end in the plugin's name: the plain one, the Windows one with its
  // trailing backslash and the one through "..". Only /opt/other is left. The plugin's entry and
  // the one pin go as well, and their neighbours "other" and KEEP stay.
  const std::string owned_text = Json{{"plugins",
                                       {{"load",
                                         {{"paths",
                                           {inside.string(), "D:\\tools\\kelvar-context\\",
                                            (home.plugins / ".." / "kelvar-context").string(), "/opt/other"}}}},
                                        {"entries", {{"kelvar-context", {{"enabled", true}}}, {"other", 1}}}}},
                                      {"env", {{"ZORVIK_STUDIO_BIN", "/x"}, {"KEEP", "1"}}}}
                                     .dump();
  write_private_file(home.owned, owned_text);
  const std::string foreign_text = R"({"plugins":{"load":{"paths":[")" + inside.string() + R"(/"]}}})";
  write_private_file(home.foreign, foreign_text);

  const ContextPluginCullReport report = cull_context_plugin(home.dir.path());
  EXPECT_EQ(report.removedDirectories, std::vector<std::string>{inside.string()});
  // The paths are reported just as they were written, the three of the owned file first and then
  // the foreign one with its trailing slash.
  EXPECT_EQ(report.deregisteredPaths,
            (std::vector<std::string>{inside.string(), "D:\\tools\\kelvar-context\\",
                                      (home.plugins / ".." / "kelvar-context").string(), inside.string() + "/"}));
  EXPECT_EQ(report.clearedPins, std::vector<std::string>{"ZORVIK_STUDIO_BIN"});
  EXPECT_TRUE(report.removedConfigEntry);
  EXPECT_FALSE(report.configError);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(test::read_text_file(escaped / "keep.txt"), "mine");

  // The rewritten file has its keys sorted and an indent of two blanks, and ends without a
  // newline. The test compares it byte for byte, so a change in formatting shows here too.
  EXPECT_EQ(test::read_text_file(home.owned),
            "{\n  \"env\": {\n    \"KEEP\": \"1\"\n  },\n  \"plugins\": {\n"
            "    \"entries\": {\n      \"other\": 1\n    },\n    \"load\": {\n"
            "      \"paths\": [\n        \"/opt/other\"\n      ]\n    }\n  }\n}");
  const auto owned_backups = backups_of(home.owned, ".pre-context-plugin-cull.");
  ASSERT_EQ(owned_backups.size(), 1u);
  // The backup holds the bytes as they were before the change, not the same JSON written anew.
  EXPECT_EQ(test::read_text_file(owned_backups.front()), owned_text);
  const auto foreign_backups = backups_of(home.foreign, ".pre-context-plugin-cull.");
  ASSERT_EQ(foreign_backups.size(), 1u);
  EXPECT_EQ(test::read_text_file(foreign_backups.front()), foreign_text);
  // The name used while rewriting must not stay behind once the new text is in place.
  EXPECT_FALSE(fs::exists(home.runtime / "openclaw.json.cull-tmp"));

  // Nothing is left to change: a second pass rewrites nothing.
  const ContextPluginCullReport again = cull_context_plugin(home.dir.path());
  EXPECT_TRUE(again.removedDirectories.empty() && again.deregisteredPaths.empty() && again.clearedPins.empty());
  EXPECT_EQ(backups_of(home.owned, ".pre-context-plugin-cull.").size(), 1u);
}

// Nothing may be rewritten, backed up or audited for a file that cannot be used, even where the
// text plainly contains a pin that would otherwise be cleared.
TEST(ContextPluginCull, ABadConfigurationStaysByteForByteAndIsOnlyRecorded) {
  struct BadCase {
    std::string owned;
    std::optional<std::string> error;  // what follows "<path>: "
  };
  // The first text breaks off and fails in parsing. The second is sound JSON, but 10 * 1024 * 1024
  // filler letters and the text around them take it past 10 MiB, and it fails in reading. The
  // third parses but is an array, not an object, so nothing in it matches and no error is
  // recorded.
  const BadCase cases[] = {
      {"{\"plugins\": [", "openclaw.json is not JSON: "},
      {"{\"env\":{\"ZORVIK_STUDIO_BIN\":\"" + std::string(10 * 1024 * 1024, 'x') + "\"}}", "read: "},
      {"[{\"env\":{\"ZORVIK_STUDIO_BIN\":\"/x\"}}]", std::nullopt},
  };
  for (const BadCase& c : cases) {
    // A new home for each case, so that a backup or an audit log left by one cannot be taken for
    // the work of the next.
    Home home;
    test::TempDir outside;
    write_private_file(home.owned, c.owned);
    // The foreign configuration is a link out of its folder: it counts as absent.
    write_private_file(outside.path() / "openclaw.json", R"({"env":{"ZORVIK_STUDIO_BIN":"/x"}})");
    fs::create_directories(home.foreign.parent_path());
    fs::create_symlink(outside.path() / "openclaw.json", home.foreign);

    // Declared outside the lambda because stderr_of hands back only the captured text, and the
    // report is still needed afterwards.
    ContextPluginCullReport report;
    const std::string err = stderr_of([&] {
      report = cull_context_plugin(home.dir.path());
      report_containment(report, GatewayContainmentReport{});
    });
    if (c.error) {
      ASSERT_TRUE(report.configError);
      EXPECT_TRUE(report.configError->starts_with(home.owned.string() + ": " + *c.error))
          << report.configError->substr(0, 200);
    } else {
      EXPECT_FALSE(report.configError);
    }
    EXPECT_EQ(err, "");  // a recorded failure alone is not reported
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts on a mismatch, and the
    // second case is over 10 MiB long.
    EXPECT_TRUE(test::read_text_file(home.owned) == c.owned);
    EXPECT_EQ(test::read_text_file(outside.path() / "openclaw.json"), R"({"env":{"ZORVIK_STUDIO_BIN":"/x"}})");
    EXPECT_TRUE(backups_of(home.owned, ".pre-").empty());
    EXPECT_FALSE(fs::exists(home.dir.path() / ".zorvik-studio" / "audit.log.jsonl"));
  }
}

// Cleared pins have no number of their own in the printed line, so every count reads 0 here. The
// line must still be written and the event recorded, and the event is where the pins are named.
TEST(ContextPluginCull, APinAloneIsReportedWithZeroFoldersAndAudited) {
  Home home;
  write_private_file(home.owned, R"({"env":{"ZORVIK_STUDIO_BIN_SHA256":"ab","ZORVIK_STUDIO_BIN":"/x"}})");
  const std::string err = stderr_of([&] {
    // C++ leaves open which of the two arguments is evaluated first. It makes no difference here,
    // because contain_gateway without a bot name does not open the configurations that the cull
    // rewrites.
    report_containment(cull_context_plugin(home.dir.path()), contain_gateway(home.dir.path(), std::nullopt));
  });
  EXPECT_EQ(err,
            "[legacy-gateway] contained the legacy runtime (plugin dirs=0, deregistered=0, readers disabled=0, "
            "secrets deleted=0, permissions tightened=0); restart: not supervised here\n");
  // The emptied "env" object stays in the file; only its two pins are gone.
  EXPECT_EQ(test::read_text_file(home.owned), "{\n  \"env\": {}\n}");
  const auto events = audit_events(home.dir.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "runtime.legacy_gateway_contained");
  EXPECT_EQ(events[0]["severity"], "warning");
  EXPECT_EQ(events[0]["surface"], "startup");
  // The pins are listed in alphabetical order, not in the order the file had them, where the
  // SHA256 one came first.
  EXPECT_EQ(events[0]["details"]["clearedPins"], Json::array({"ZORVIK_STUDIO_BIN", "ZORVIK_STUDIO_BIN_SHA256"}));
  EXPECT_TRUE(events[0]["details"]["configError"].is_null());
  EXPECT_TRUE(events[0]["details"]["gatewayRestart"].is_null());
}

TEST(GatewayContainment, OnlyTheOwnersBotReaderIsSwitchedOffAndSecretFilesGo) {
  Home home;
  // The owned file has a Telegram channel without accounts, and a gmail hook. The foreign one has
  // two named accounts, of which only the first belongs to the bot that this test will name, and
  // in another letter case.
  const std::string owned_text = R"({"channels":{"telegram":{"enabled":true}},"hooks":{"gmail":{"at":"8:00"}}})";
  const std::string foreign_text =
      R"({"channels":{"telegram":{"enabled":true,"accounts":{"a":{"name":"MyBot","enabled":true},)"
      R"("b":{"name":"other","enabled":true}}}}})";
  write_private_file(home.owned, owned_text);
  write_private_file(home.foreign, foreign_text);
  const fs::path env = home.dir.path() / ".openclaw" / "service-env";
  // Of the three entries in this folder only the .bak copy is to go. The live gateway.env stays,
  // and so does the folder whose name also contains ".env.".
  write_private_file(env / "gateway.env", "KEEP=1");
  write_private_file(env / "gateway.env.bak", "TOKEN=secret");
  fs::create_directories(env / "dir.env.d");

  // Without a bot of its own the application opens neither file.
  GatewayContainmentReport report = contain_gateway(home.dir.path(), std::nullopt);
  EXPECT_TRUE(report.readersDisabled.empty());
  // The hook is there in the owned file, but it goes unseen as long as no bot name is given. The
  // secret file is deleted all the same, so that step does not depend on the name.
  EXPECT_FALSE(report.gmailHookPresent);
  EXPECT_EQ(report.secretsDeleted, std::vector<std::string>{(env / "gateway.env.bak").string()});
  EXPECT_TRUE(fs::exists(env / "gateway.env"));
  EXPECT_TRUE(fs::is_directory(env / "dir.env.d"));
  EXPECT_EQ(test::read_text_file(home.owned), owned_text);

  // The bot's name is matched without regard to letter case: "mybot" finds "MyBot" here and
  // "MYBOT" further down.
  report = contain_gateway(home.dir.path(), std::string("mybot"));
  EXPECT_EQ(report.readersDisabled, (std::vector<std::string>{home.owned.string(), home.foreign.string()}));
  EXPECT_TRUE(report.gmailHookPresent);
  const Json owned = Json::parse(test::read_text_file(home.owned));
  // The owned file names no accounts, so the channel's own switch is turned off. In the foreign
  // file only the matching account is.
  EXPECT_EQ(owned["channels"]["telegram"]["enabled"], false);
  const Json foreign = Json::parse(test::read_text_file(home.foreign));
  EXPECT_EQ(foreign["channels"]["telegram"]["enabled"], true);  // another account still reads
  EXPECT_EQ(foreign["channels"]["telegram"]["accounts"]["a"]["enabled"], false);
  EXPECT_EQ(foreign["channels"]["telegram"]["accounts"]["b"]["enabled"], true);
  ASSERT_EQ(backups_of(home.foreign, ".pre-reader-exclusivity.").size(), 1u);
  EXPECT_EQ(test::read_text_file(backups_of(home.foreign, ".pre-reader-exclusivity.").front()), foreign_text);

  // The foreign file without accounts is left alone; with the last account off the channel goes off.
  // (A backup name is never reused, so the backups of this same second are cleared first.)
  for (const fs::path& config : {home.owned, home.foreign})
    for (const fs::path& backup : backups_of(config, ".pre-reader-exclusivity.")) fs::remove(backup);
  // The same form without accounts that was switched off in the owned file above. In the foreign
  // file it must stay on, byte for byte.
  write_private_file(home.foreign, R"({"channels":{"telegram":{"enabled":true}}})");
  write_private_file(home.owned,
                     R"({"channels":{"telegram":{"enabled":true,"accounts":{"a":{"name":"MYBOT","enabled":true}}}}})");
  report = contain_gateway(home.dir.path(), std::string("mybot"));
  EXPECT_EQ(report.readersDisabled, std::vector<std::string>{home.owned.string()});
  EXPECT_EQ(Json::parse(test::read_text_file(home.owned))["channels"]["telegram"]["enabled"], false);
  EXPECT_EQ(test::read_text_file(home.foreign), R"({"channels":{"telegram":{"enabled":true}}})");

  // A file that does not parse is named on its own line and left as it is.
  write_private_file(home.owned, "not json");
  const std::string err = stderr_of([&] { report = contain_gateway(home.dir.path(), std::string("mybot")); });
  EXPECT_TRUE(err.starts_with("[legacy-gateway] " + home.owned.string() + ": not JSON: ")) << err;
  EXPECT_EQ(test::read_text_file(home.owned), "not json");
}

TEST(LegacyTelegramConfigReading, TokenShapeAndAllowListFollowTheirRules) {
  // The token's shape is digits, a colon and at least 30 characters: 30 letters pass here, while
  // the list below refuses 29, and also "12a" before the colon. Blanks around the token are
  // trimmed away before it is judged.
  const std::string token = "123456:" + std::string(30, 'A');
  const auto read = read_legacy_telegram_config(R"({"channels":{"telegram":{"botToken":"  )" + token +
                                                R"( ","allowFrom":[" 42 ",7,true],"enabled":1}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->botToken, token);
  // Strings are trimmed, numbers become text and other types are dropped, so [" 42 ",7,true] gives
  // "42" and "7".
  EXPECT_EQ(read->allowFrom, (std::vector<std::string>{"42", "7"}));
  // Only a JSON true switches this on; the number 1 counts as off.
  EXPECT_FALSE(read->enabled);
  // Each of these gives no configuration at all, not one with an empty token: text that is not
  // JSON, a channel that is no object, a token that is no string and two tokens of the wrong
  // shape.
  for (const std::string& text :
       std::vector<std::string>{std::string("not json"), std::string(R"({"channels":{"telegram":[]}})"),
                                std::string(R"({"channels":{"telegram":{"botToken":5}}})"),
                                R"({"channels":{"telegram":{"botToken":"123456:)" + std::string(29, 'A') + R"("}}})",
                                R"({"channels":{"telegram":{"botToken":"12a:)" + std::string(30, 'A') + R"("}}})"})
    EXPECT_FALSE(read_legacy_telegram_config(text)) << text;

  struct ChatCase {
    std::vector<std::string> allow;
    std::optional<std::int64_t> chat;
  };
  // A chat id comes only from a list with exactly one entry, which must be a whole signed 64-bit
  // number. One leading sign is accepted, so "+42" gives 42, but "+-4" and a lone "-" are refused.
  // 9223372036854775807 is the largest value that fits, and the next number up gives nothing
  // instead of wrapping round.
  const ChatCase cases[] = {
      {{"42"}, 42},
      {{"+42"}, 42},
      {{"-100123"}, -100123},
      {{"9223372036854775807"}, INT64_MAX},
      {{"9223372036854775808"}, std::nullopt},
      {{"42", "43"}, std::nullopt},
      {{}, std::nullopt},
      {{"4a"}, std::nullopt},
      {{"+-4"}, std::nullopt},
      {{"-"}, std::nullopt},
  };
  for (const ChatCase& c : cases)
    EXPECT_EQ(single_allow_from_chat_id(c.allow), c.chat) << ::testing::PrintToString(c.allow);
}

TEST(WeakEntropyRotation, UnpairedChannelsGetTheMarkerAndAFolderInItsPlaceRunsAgain) {
  // Without a home there is no place for the marker, so the rotation says so and stops there.
  EXPECT_EQ(stderr_of([] { rotate_weak_entropy_pairings(std::nullopt); }),
            "[weak-entropy] no HOME/USERPROFILE; skipping rotation\n");

  Home home;
  const fs::path marker = home.dir.path() / ".zorvik-studio" / "weak-entropy-rotation-v1.json";
  // A folder under the marker's name makes writing the marker fail. It must not be taken for the
  // marker either: the rotation still runs to its end and prints both lines.
  fs::create_directories(marker);
  std::string err = stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); });
  EXPECT_TRUE(err.starts_with("[weak-entropy] could not write marker: ")) << err;
  EXPECT_TRUE(err.ends_with("[weak-entropy] rotation complete (telegram_cleared=false slack_cleared=false)\n")) << err;

  fs::remove(marker);
  // The failed write left no marker, so the rotation runs once more, and this time the file can be
  // written.
  err = stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); });
  EXPECT_EQ(err, "[weak-entropy] rotation complete (telegram_cleared=false slack_cleared=false)\n");
  const std::string written = test::read_text_file(marker);
  // The time of the rotation stands between the two compared ends and differs from run to run, so
  // only the text around it is checked.
  EXPECT_TRUE(written.starts_with(
      R"({"reason":"pairing codes minted from the clock on Windows before v0.2.39","rotatedAtMs":)"))
      << written;
  EXPECT_TRUE(written.ends_with(R"(,"slackCleared":false,"telegramCleared":false})")) << written;
  // No pairing was cleared, so there is nothing to audit, although the marker was written.
  EXPECT_FALSE(fs::exists(home.dir.path() / ".zorvik-studio" / "audit.log.jsonl"));
  // The marker is now a file, and a further run does nothing and prints nothing.
  EXPECT_EQ(stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); }), "");

  // An unreadable Telegram configuration stops the rotation before the marker.
  fs::remove(marker);
  write_private_file(home.dir.path() / ".zorvik-studio" / "telegram" / "config.json", "{");
  err = stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); });
  EXPECT_TRUE(err.starts_with("[weak-entropy] telegram rotation failed (parse parse config: ")) << err;
  EXPECT_TRUE(err.ends_with("); not writing the marker\n")) << err;
  // With no marker left behind, the next start tries the rotation again, when the configuration
  // may be readable.
  EXPECT_FALSE(fs::exists(marker));
}

// The Bot API and the Slack Web API on loopback under their own names: getMe answers for one
// token, every send is kept.
struct ChatServices {
  // The given token is the one getMe accepts, and 777 is the bot id it answers with, which the
  // adoption test finds again in the saved configuration. The Slack server gives the same good
  // answer to every request.
  explicit ChatServices(std::string good_token, std::string username)
      : telegram(std::move(good_token), 777, std::move(username)),
        slack_server(
            [](test::ServerExchange& ex) { ex.send_whole(200, "application/json", R"({"ok":true,"ts":"1.1"})"); },
            test::TlsServerPlace{.dns_names = {"slack.com"}}),
        trust(telegram.ca_pem() + slack_server.ca_pem()) {
    // The table is emptied first so that no earlier entry stays in it. The code under test then
    // goes on using the real host names, and only the address and port behind them are replaced,
    // which is why the tests can check the Host headers.
    web::clear_test_resolve_table();
    web::set_test_resolve_entry("api.telegram.org",
                                {{"127.0.0.1"}, true, std::chrono::milliseconds(0), std::nullopt, telegram.port()});
    web::set_test_resolve_entry("slack.com",
                                {{"127.0.0.1"}, true, std::chrono::milliseconds(0), std::nullopt, slack_server.port()});
  }
  // The table outlives this object, so without this a later test in the same process would be sent
  // to ports whose servers are gone.
  ~ChatServices() { web::clear_test_resolve_table(); }
  // Members are built in the order they are declared. `trust` asks both servers for their
  // certificates in its initializer, so it has to stay below them.
  test::FakeTelegramBotApi telegram;
  test::LoopbackTlsServer slack_server;
  test::TrustedCa trust;
};

class ChannelContainmentTest : public test::SecretServiceTest {
 protected:
  // Cuts the prefix from a fresh name in the credential store and uses the rest as the bot's
  // username. The token functions are given the bare username, so the token saved for it ends up
  // under a name that belongs to this test.
  std::string bot_username() {
    const std::string target = fresh_target(channels::kTelegramTokenTargetPrefix);
    return target.substr(channels::kTelegramTokenTargetPrefix.size());
  }
};

TEST_F(ChannelContainmentTest, PairedChatsAreClearedOnceAndToldAfterwards) {
  Home home;
  const std::string username = bot_username();
  const std::string team =
      fresh_target(channels::kSlackTokenTargetPrefix).substr(channels::kSlackTokenTargetPrefix.size());
  ChatServices services("1:" + std::string(30, 'x'), username);
  // Both tokens must be stored before the rotation, because the farewell messages are sent with
  // them: Telegram's appears in the request path, Slack's in the authorization header.
  ASSERT_TRUE(channels::save_telegram_bot_token(username, "1:" + std::string(30, 'x')));
  ASSERT_TRUE(foundation::write_os_credential(std::string(channels::kSlackTokenTargetPrefix) + team, "slack-bot",
                                              "xoxb-test", false));
  // The owner's chat and user, the pairing code and the failed attempts are the pairing and must
  // be cleared. The username and the enabled switch are not part of it and must survive, so that
  // the bot can be paired anew.
  channels::TelegramConfig telegram;
  telegram.botUsername = username;
  telegram.ownerChatId = -5;
  telegram.ownerUserId = 9;
  telegram.pairingCode = "123456";
  telegram.pairingFailedAttempts = 2;
  telegram.enabled = true;
  ASSERT_TRUE(channels::save_telegram_config(telegram));
  channels::SlackConfig slack;
  slack.teamId = team;
  slack.ownerChannelId = "D1";
  slack.ownerUserId = "U1";
  ASSERT_TRUE(channels::save_slack_config(slack));
  const fs::path history = home.dir.path() / ".zorvik-studio" / "channel-history";
  // A history file is named by the SHA-256 of the channel and chat id, here "telegram:-5" and
  // "slack:D1". The names must match the ids saved above, or the rotation would not find the files
  // and the folder would not end up empty.
  write_private_file(history / (sha256_hex_text("telegram:-5") + ".json"), "{}");
  write_private_file(history / (sha256_hex_text("slack:D1") + ".json"), "{}");

  const std::string err = stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); });
  EXPECT_EQ(err, "[weak-entropy] rotation complete (telegram_cleared=true slack_cleared=true)\n");
  const auto cleared = channels::load_telegram_config();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->ownerChatId || cleared->ownerUserId || cleared->pairingCode);
  EXPECT_EQ(cleared->pairingFailedAttempts, 0u);
  EXPECT_EQ(cleared->botUsername, username);
  EXPECT_TRUE(cleared->enabled);
  EXPECT_FALSE(channels::load_slack_config()->ownerChannelId);
  EXPECT_TRUE(fs::is_empty(history));

  const auto requests = services.telegram.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/bot1:" + std::string(30, 'x') + "/sendMessage");
  EXPECT_EQ(requests[0].header("host"), "api.telegram.org");
  const Json sent = Json::parse(requests[0].body);
  // The chat ids were saved before the rotation and are gone from the configurations after it, yet
  // the messages still reach -5 and D1. The ids must therefore be kept aside before they are
  // cleared.
  EXPECT_EQ(sent["chat_id"], -5);
  EXPECT_NE(sent["text"].get<std::string>().find("I've unpaired this chat"), std::string::npos);
  const auto slack_requests = services.slack_server.requests();
  ASSERT_EQ(slack_requests.size(), 1u);
  EXPECT_EQ(slack_requests[0].target, "/api/chat.postMessage");
  EXPECT_EQ(slack_requests[0].header("host"), "slack.com");
  EXPECT_EQ(slack_requests[0].header("authorization"), "Bearer xoxb-test");
  EXPECT_EQ(Json::parse(slack_requests[0].body)["channel"], "D1");
  const auto events = audit_events(home.dir.path());
  // One event covers both channels, with a flag for each.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["details"], (Json{{"slackCleared", true}, {"telegramCleared", true}}));

  // The marker from the first run stops the second one, and no chat is told twice: one Telegram
  // and one Slack request are still all there is.
  EXPECT_EQ(stderr_of([&] { rotate_weak_entropy_pairings(home.dir.path()); }), "");
  EXPECT_EQ(services.telegram.requests().size() + services.slack_server.requests().size(), 2u);
}

TEST_F(ChannelContainmentTest, ALegacyTokenIsAdoptedOnceAndARejectedOneIsNotSentAgain) {
  Home home;
  const std::string username = bot_username();
  // Both tokens have 32 characters after the colon and so pass the check of the shape. Only the
  // answer of getMe tells them apart.
  const std::string good = "42:" + std::string(32, 'g');
  const std::string bad = "43:" + std::string(32, 'b');
  ChatServices services(good, username);
  // `allow` is pasted in as raw JSON, so callers write the brackets and quotes themselves. This
  // lets one call use a number, [42], and the other a string, ["-100200"].
  const auto legacy = [](const std::string& token, const std::string& allow) {
    return R"({"channels":{"telegram":{"botToken":")" + token + R"(","allowFrom":)" + allow + R"(,"enabled":true}}})";
  };

  // Rejected: the digest is kept, and the next start does not ask Telegram again.
  write_private_file(home.owned, legacy(bad, "[42]"));
  std::string err = stderr_of([&] { adopt_legacy_telegram_bot(home.dir.path()); });
  EXPECT_EQ(err,
            "[telegram] legacy adoption failed: getMe rejected the legacy token: Telegram rejected this bot token "
            "(Unauthorized). Copy it again from @BotFather (/mybots \xE2\x86\x92 your bot \xE2\x86\x92 API Token) and "
            "paste the whole `<id>:<hash>` string; if you revoked it there, use the new one.\n");
  auto config = channels::load_telegram_config();
  ASSERT_TRUE(config);
  // Only the digest of the refused token is kept, not the token. It is enough to recognise the
  // same token at the next start, while another one has another digest and can still be tried.
  EXPECT_EQ(config->legacyTokenRejectedSha256, sha256_hex_text(bad));
  // No username is saved after the refusal, so adoption stays open for a later token.
  EXPECT_FALSE(config->botUsername);
  err = stderr_of([&] { adopt_legacy_telegram_bot(home.dir.path()); });
  EXPECT_EQ(err,
            "[telegram] legacy adoption failed: the pre-cutover token was rejected by Telegram earlier; a new token "
            "is needed\n");
  // Two calls failed, but only the first asked Telegram; the second was decided by the kept
  // digest.
  EXPECT_EQ(services.telegram.requests().size(), 1u);

  // An unreadable configuration is replaced by a whole new one on success.
  write_private_file(home.dir.path() / ".zorvik-studio" / "telegram" / "config.json", "{broken");
  write_private_file(home.owned, legacy(good, "[\"-100200\"]"));
  err = stderr_of([&] { adopt_legacy_telegram_bot(home.dir.path()); });
  EXPECT_EQ(err, "[telegram] adopted pre-cutover bot @" + username + " (pre-paired: true)\n");
  config = channels::load_telegram_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->botUsername, username);
  EXPECT_EQ(config->botId, 777u);
  // The list had exactly one usable entry, and it became the owner's chat. That is what
  // "pre-paired: true" in the printed line stands for.
  EXPECT_EQ(config->ownerChatId, -100200);
  EXPECT_TRUE(config->enabled);
  EXPECT_GT(config->createdAt, 0u);
  auto token = channels::load_telegram_bot_token(username);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, good);
  // The token lives in the credential store alone and must not appear in the configuration file.
  EXPECT_EQ(test::read_text_file(home.dir.path() / ".zorvik-studio" / "telegram" / "config.json").find(good),
            std::string::npos);
  const auto events = audit_events(home.dir.path());
  // Three calls left two events: the first refusal and the adoption. Being turned away again by
  // the kept digest adds none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "telegram.legacy_adoption_failed");
  EXPECT_EQ(events[1]["kind"], "telegram.legacy_adopted");
  EXPECT_EQ(events[1]["details"],
            (Json{{"botUsername", username}, {"legacyChannelEnabled", true}, {"prePaired", true}}));

  // A bot of its own: nothing more is adopted.
  EXPECT_EQ(stderr_of([&] { adopt_legacy_telegram_bot(home.dir.path()); }), "");
}

TEST(LegacyContainment, WithoutAHomeOnlyTheRotationSpeaksAndThePollerIsStillAsked) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // Without a home the plugin cull, the gateway containment and the adoption print nothing. The
  // two lines that remain also show the order of the steps, with the rotation ahead of the poller.
  EXPECT_EQ(stderr_of([] { contain_legacy_gateway_now(nullptr); }),
            "[weak-entropy] no HOME/USERPROFILE; skipping rotation\n"
            "[telegram] poller not available in this build; not started\n");
}

}  // namespace
}  // namespace zorvik::setup
