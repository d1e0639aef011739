// The self-check in a temporary home: the report of a fresh installation, the rows that read
// channel and memory files, a missing home, the start-up lines and the context-mode switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/version.h"
#include "core/setup/self_check.h"
#include "core/setup/setup_commands_fixture.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using setup::CheckStatus;

// No display and no Wayland, so both desktop rows say so.
class SelfCheck : public AccountCredentialTest {
 protected:
  // Members are built in declaration order and destroyed in reverse, so the folder must come
  // before home_env, whose initializer reads home.path(). Moving it below would read an object
  // that is not built yet.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv backend{"QUILLMERE_INPUT_BACKEND", std::nullopt};
  ScopedEnv semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};

  // Recomputed from home on each call. The rows are expected to read this same folder, so a file
  // written under it is what build_self_check_rows() finds on its next run.
  fs::path data() const { return home.path() / ".zorvik-studio"; }
  // Takes a path relative to the data folder. The parent folders are made first because an
  // ofstream creates a file but no folders. Writing "memory/anima.md/x" therefore leaves a folder
  // named anima.md. The temporary stream closes at the end of its statement, so the text is on
  // disk before a check reads it.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((data() / relative).parent_path());
    std::ofstream(data() / relative) << text;
  }
  // The reference points into report.checks, so the report must outlive it. Passing a temporary
  // report works only while the field is read in the same full expression, as the last check of
  // the input backend test does.
  static const setup::SelfCheckRow& row(const setup::SelfCheckReport& report, std::string_view id) {
    for (const auto& r : report.checks)
      if (r.id == id) return r;
    // A missing row ends the test with the id in the message, instead of comparing against some
    // default row.
    throw std::runtime_error("no row " + std::string(id));
  }
};

TEST_F(SelfCheck, AFreshInstallationIsNotHealthyUntilSignedInAndTheCommandAnswersTheReport) {
  const auto answer = run_setup_command("self_check_run");
  ASSERT_TRUE(answer.has_value()) << "an unhealthy installation is a report, never a failure";
  const OrderedJson& report = *answer;
  // OrderedJson keeps the order of insertion, so collecting the keys in a vector checks the order
  // of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "status", "ok", "warn", "fail", "checks", "summary",
                                            "ownerStatus", "ownerSummary"}));
  EXPECT_EQ(report["appVersion"], std::string(kAppVersion));
  EXPECT_EQ(report["status"], "fail");

  // Each row is flattened to "id status", which lets one comparison cover presence, order and
  // status. The order matters further down: the numeric indexes 0, 2, 4 and 10 stand for
  // state_dir, credentials, command_execution and telegram.
  std::vector<std::string> rows;
  for (const auto& r : report["checks"])
    rows.push_back(r["id"].get<std::string>() + " " + r["status"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"state_dir ok", "device_identity fail", "credentials fail",
                                            "tool_registry ok", "command_execution ok", "policy_context ok",
                                            "evidence_store ok", "permissions warn", "input_injection warn",
                                            "input_backend ok", "telegram warn", "slack warn", "personal_memory warn"}))
      << report.dump(2);
  // Failed rows come first and degraded ones second, by title and in row order. With two failures
  // and five warnings, seven of the thirteen rows are named and the six that pass are left out.
  EXPECT_EQ(report["summary"],
            "Not healthy: Device identity, Model credentials. Also degraded: Desktop permissions, Synthetic input, "
            "Telegram, Slack, Personal memory.");
  EXPECT_EQ(report["checks"][2]["detail"], "No credentials stored, so no turn can reach a model");
  EXPECT_EQ(report["checks"][2]["remedy"], "Run the setup wizard and sign in.");
  // A row that passes has a JSON null as its remedy, so the key is still there for a reader of the
  // report.
  EXPECT_EQ(report["checks"][0]["remedy"], nullptr);
  // The first 43 characters are compared, which ends inside the word after "/bin/sh". The rest of
  // the sentence is left open here.
  EXPECT_EQ(report["checks"][4]["detail"].get<std::string>().substr(0, 43),
            "commands run as the user through /bin/sh wi");
  // Six ok, five warn and two fail make 13, so no row is missed or counted twice.
  EXPECT_EQ(report["ok"].get<int>() + report["warn"].get<int>() + report["fail"].get<int>(), 13);

  // The owner's page: the channels nobody set up are not faults, and no word is addressed to the
  // assistant (its tool names, "the user").
  EXPECT_EQ(report["ownerStatus"], "fail");
  // The owner's sentence is built differently from the summary above: of the five warnings,
  // Telegram and Slack are taken out and given as a count, which leaves three titles under "needs
  // a look".
  EXPECT_EQ(report["ownerSummary"],
            "Not working: Device identity, Model credentials; needs a look: Desktop permissions, Synthetic input, "
            "Personal memory. 2 optional channels are not set up.");
  for (const auto& r : report["checks"]) {
    // In a fresh home these two rows are the ones whose warning means "not set up". The other
    // three warnings must keep notSetUp false, or the owner's page would pass over them as
    // optional.
    const bool channel = r["id"] == "telegram" || r["id"] == "slack";
    EXPECT_EQ(r["notSetUp"], channel) << r.dump();
    // Picks the text as the page would: the owner's own wording first, then the general remedy,
    // then nothing. A row with neither gives an empty string, in which none of the words below can
    // be found.
    const std::string shown = r["ownerRemedy"].is_string() ? r["ownerRemedy"].get<std::string>()
                              : r["remedy"].is_string()    ? r["remedy"].get<std::string>()
                                                           : "";
    for (const char* engine : {"channels.", "Call ", "the user", "give you"})
      EXPECT_EQ(shown.find(engine), std::string::npos) << r["id"] << ": " << shown;
  }
  EXPECT_EQ(report["checks"][10]["ownerRemedy"],
            "Optional: to write to Quillmere from Telegram, make a bot with Telegram's BotFather and connect it in "
            "Settings \u25B8 Messaging \u25B8 Telegram.");

  // The probes leave the folders they made, and no probe file.
  EXPECT_TRUE(fs::is_directory(data() / "runtime-backend-pins"));
  // Both the data folder and the folder inside it are looked at, since a leftover file in either
  // would show a probe that did not tidy up.
  EXPECT_FALSE(fs::exists(data() / ".self-check-probe"));
  EXPECT_FALSE(fs::exists(data() / "runtime-backend-pins" / ".self-check-probe"));

  // Signed in, the credential row passes and never shows the token.
  ASSERT_EQ(setup_outcome_text(run_setup_command(
                "wizard_save_credentials",
                Json{{"args", Json{{"tenant_id", "tenant-1"}, {"bearer_token", "token-secret-0123456789"}}}})),
            "null");
  // The rows are built again because a report is a snapshot; the one above was taken before the
  // credentials were saved.
  const auto signed_in = setup::build_self_check_rows();
  EXPECT_EQ(row(signed_in, "credentials").status, CheckStatus::ok);
  EXPECT_EQ(row(signed_in, "credentials").detail, "Stored in the OS keychain");
  // The whole report is searched, not just the credential row, and for the beginning of the token,
  // so a shortened copy of it would be found too.
  EXPECT_EQ(setup::self_check_report_json(signed_in).dump().find("token-secret"), std::string::npos);
}

TEST_F(SelfCheck, ChannelAndMemoryRowsReadTheirFiles) {
  struct Case {
    const char* name;
    // Pairs of a path relative to the data folder and the text to put there. A case lists every
    // file its row needs, because the folder is emptied between cases.
    std::vector<std::pair<std::string, std::string>> files;
    std::string id;
    CheckStatus status;
    // The full expected text. It separates cases that share a status: a token of the right shape,
    // even with blanks around it, is reported as left on disk, while "123456:short" gives the same
    // answer as no bot at all.
    std::string detail;
  } cases[] = {
      {"telegram competing reader",
       {{"telegram/config.json",
         R"({"botUsername":"b","ownerChatId":7,"enabled":true,"competingReaderDetectedAt":"2026-01-01T00:00:00Z"})"}},
       "telegram",
       CheckStatus::warn,
       "Connected and paired, but another process is reading the same bot. Messages will be answered inconsistently "
       "until it stops."},
      {"telegram paired",
       {{"telegram/config.json", R"({"botUsername":"b","ownerChatId":7,"enabled":true})"}},
       "telegram",
       CheckStatus::ok,
       "Connected and paired"},
      {"telegram unpaired",
       {{"telegram/config.json", R"({"botUsername":"b","ownerChatId":null,"enabled":true})"}},
       "telegram",
       CheckStatus::warn,
       "A bot is connected but no owner chat is paired yet"},
      {"legacy token",
       {{"agent-runtime/openclaw.json",
         R"({"channels":{"telegram":{"botToken":" 123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcd-_ "}}})"}},
       "telegram",
       CheckStatus::warn,
       "Not connected natively, but a pre-cutover bot token is on disk"},
      {"legacy token of the wrong shape",
       {{"agent-runtime/openclaw.json", R"({"channels":{"telegram":{"botToken":"123456:short"}}})"}},
       "telegram",
       CheckStatus::warn,
       "No bot connected"},
      {"slack switched off without reason",
       {{"slack/config.json", R"({"teamId":"T1","ownerChannelId":"D1","enabled":false,"disabledReason":null})"}},
       "slack",
       CheckStatus::warn,
       "Connected and paired, but the poller is switched off"},
      {"slack switched itself off",
       {{"slack/config.json",
         R"({"teamId":"T1","ownerChannelId":"D1","enabled":false,"disabledReason":"token revoked"})"}},
       "slack",
       CheckStatus::warn,
       "Connected and paired, but the poller switched itself off. token revoked"},
      {"slack unreadable", {{"slack/config.json", "{not json"}}, "slack", CheckStatus::warn, "No workspace connected"},
      {"three memory files (and a folder that does not count)",
       {{"memory/profile.md", "x"}, {"memory/notes.md", "x"}, {"memory/self.md", "x"}, {"memory/anima.md/x", "x"}},
       "personal_memory",
       CheckStatus::ok,
       "3 memory file(s) feeding the learning digest"},
  };
  for (const auto& c : cases) {
    // Without this, files of earlier cases would leak into later ones. The legacy token cases, for
    // instance, depend on there being no telegram/config.json left by the three before them.
    fs::remove_all(data());
    for (const auto& [path, text] : c.files) write(path, text);
    const auto report = setup::build_self_check_rows();
    EXPECT_EQ(row(report, c.id).status, c.status) << c.name;
    EXPECT_EQ(row(report, c.id).detail, c.detail) << c.name;
    // A remedy is present exactly when the row is not ok, so a warning without advice fails here,
    // and so does advice on a passing row.
    EXPECT_EQ(row(report, c.id).remedy.has_value(), c.status != CheckStatus::ok) << c.name;
    // A remedy that tells the assistant what to call has the owner's words beside it.
    const auto& r = row(report, c.id);
    if (r.remedy && r.remedy->find("channels.") != std::string::npos) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(r.ownerRemedy) << c.name;
      EXPECT_EQ(r.ownerRemedy->find("channels."), std::string::npos) << c.name << ": " << *r.ownerRemedy;
    }
    // A legacy token or a switched-off poller is still something to look at, so neither counts as
    // not set up. An unreadable Slack file does, because its row reads the same as one with no
    // workspace.
    EXPECT_EQ(r.notSetUp, c.detail == "No bot connected" || c.detail == "No workspace connected") << c.name;
  }
}

TEST_F(SelfCheck, AnInputBackendAskedForThatIsNotHereFallsBack) {
  // The surrounding blanks and the capitals show that the value is trimmed and compared without
  // regard to case: " HID " is understood as virtualHid.
  ScopedEnv hid("QUILLMERE_INPUT_BACKEND", " HID ");
  const auto report = setup::build_self_check_rows();
  EXPECT_EQ(row(report, "input_backend").status, CheckStatus::warn);
  EXPECT_EQ(row(report, "input_backend").detail,
            "Asked for virtualHid but fell back to injection: no virtual HID device is installed");
  // This hides the value set above while both objects are in scope. They are destroyed in reverse
  // order, so the inner setting is undone before the outer one.
  ScopedEnv other("QUILLMERE_INPUT_BACKEND", "Robot");
  // An unrecognised value is quoted as it was typed, capital included, so that the user can find
  // it in their settings.
  EXPECT_EQ(row(setup::build_self_check_rows(), "input_backend").detail,
            "Asked for unknown but fell back to injection: QUILLMERE_INPUT_BACKEND=\"Robot\" is not a known backend");
}

TEST(SelfCheckWithoutHome, TheFolderRowsFailAndTheSummaryNamesThemFirst) {
  ScopedEnv home("HOME", std::nullopt);
  // A single blank, not an unset variable: the folder rows must treat it as missing too, instead
  // of building a path from it.
  ScopedEnv profile("USERPROFILE", " ");
  const auto report = setup::build_self_check_rows();
  EXPECT_EQ(report.checks[0].status, CheckStatus::fail);
  EXPECT_EQ(report.checks[0].detail, "HOME / USERPROFILE is not set, so there is nowhere to store state");
  // Index 6 is the evidence store and 12 the personal memory. Lacking a home fails the first but
  // merely degrades the second.
  EXPECT_EQ(report.checks[6].status, CheckStatus::fail);
  EXPECT_EQ(report.checks[12].status, CheckStatus::warn);
  EXPECT_EQ(report.checks[12].remedy, "Relaunch Quillmere from a normal user session.");
  // Just the beginning is compared, because this test leaves the display variables as they are and
  // the later titles can depend on the machine.
  EXPECT_TRUE(report.summary.starts_with("Not healthy: Local state directory, ")) << report.summary;
}

TEST(SelfCheckLines, OneOverallLineThenOneLinePerRowThatIsNotOk) {
  setup::SelfCheckReport report;
  // Status and summary are set by hand, since the function under test takes them as given and does
  // not work them out from the rows.
  report.status = CheckStatus::warn;
  report.summary = "Degraded: Telegram, Slack.";
  // One passing and two degraded rows: the first must yield no line. The remedies are filled in to
  // show that they stay out of the output.
  report.checks = {{"state_dir", "Local state directory", CheckStatus::ok, "Present and writable", std::nullopt},
                   {"telegram", "Telegram", CheckStatus::warn, "No bot connected", "remedy"},
                   {"slack", "Slack", CheckStatus::warn, "No workspace connected", "remedy"}};
  EXPECT_EQ(setup::startup_self_check_lines(report),
            (std::vector<std::string>{"warn \u2014 Degraded: Telegram, Slack.", "  warn Telegram: No bot connected",
                                      "  warn Slack: No workspace connected"}));
}

TEST(ContextMode, FollowsTheModeAndTheRolloutShare) {
  const struct {
    // An empty optional leaves the variable unset, which is a different case from an empty string.
    std::optional<std::string> mode, percent;
    std::string key;
    // An explicit "legacy" or "shadow" decides by itself, but "Shadow" does not match and behaves
    // like no mode. Without a mode, a share of 0 gives shadow, while "+100", "-5" and the overlong
    // number all end at external retrieval, as an unset share does.
    std::string_view expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "k", "external-retrieval"},
      {"legacy", "0", "k", "legacy"},
      {"shadow", std::nullopt, "k", "shadow"},
      {"Shadow", std::nullopt, "k", "external-retrieval"},
      {std::nullopt, "0", "k", "shadow"},
      {std::nullopt, "50", "", "shadow"},
      {std::nullopt, "+100", "", "external-retrieval"},
      {std::nullopt, "-5", "", "external-retrieval"},
      {std::nullopt, "99999999999", "", "external-retrieval"},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("ZORVIK_CONTEXT_MODE", c.mode);
    ScopedEnv percent("ZORVIK_CONTEXT_ROLLOUT_PERCENT", c.percent);
    EXPECT_EQ(setup::context_mode_for(c.key), c.expected) << c.mode.value_or("-") << " " << c.percent.value_or("-");
  }
  // A share between: the key's digest decides, the same way every time.
  ScopedEnv percent("ZORVIK_CONTEXT_ROLLOUT_PERCENT", "50");
  // With a share of 50 about 100 of the 200 keys should be chosen. The bounds of 60 and 140 leave
  // room for an uneven digest but catch a share that is ignored or applied to all keys alike.
  int chosen = 0;
  for (int i = 0; i < 200; ++i) chosen += setup::context_mode_for("key-" + std::to_string(i)) == "external-retrieval";
  EXPECT_GT(chosen, 60);
  EXPECT_LT(chosen, 140);
  EXPECT_EQ(setup::context_mode_for("key-1"), setup::context_mode_for("key-1"));
}

}  // namespace
}  // namespace zorvik::test
