// The overlay's Settings view in the running application, driven through WebDriver against the
// real back end on a test home and the loopback web API: each section shows what the back end
// holds, a change made in the page is read back from the files or the commands, a refused change
// is shown as text and changes nothing, a model key saved from the page is kept nowhere in the
// data folder, the log or the page, and the view is used with the keyboard alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/version.h"
#include "core/broker/approval_card.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/ledger/ledger_fixture.h"
#include "core/model/byo_key.h"
#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTab = "\xEE\x80\x84";     // U+E004
const std::string kEnter = "\xEE\x80\x87";   // U+E007
const std::string kEscape = "\xEE\x80\x8C";  // U+E00C
const std::string kSpace = " ";
const std::string kArrowDown = "\xEE\x80\x95";  // U+E015

std::string quoted(const std::string& text) { return json(text).dump(); }

class SettingsView : public OverlayTurnTest {
 protected:
  // The account section shows the two provider-key slots, fixed targets of the keyring: the
  // tests that show or save them take turns at them.
  KeyringTargetTurn byo_key_slots{"byo-key-slots"};

  // Opens the view through its header button, then the section through its tab.
  void open(const std::string& section) {
    s->run_sync(
        "if (document.getElementById('settings').hidden) document.getElementById('open-settings').click();"
        "document.getElementById('tab-" +
        section + "').click(); return true;");
  }
  std::string text_of(const std::string& id) {
    return s->run_sync("return document.getElementById(" + quoted(id) + ").innerText;").get<std::string>();
  }
  // Waits until the element's text holds `text`.
  bool shows(const std::string& id, const std::string& text) {
    return s->wait_for("return document.getElementById(" + quoted(id) + ").innerText.includes(" + quoted(text) + ");");
  }
  json call(const std::string& name, const std::string& args = "{}") { return s->run_async(turn_call(name, args)); }
  json file_json(const fs::path& path) { return json::parse(read_text_file(path), nullptr, false); }
};

// What each section shows, read from what the back end holds: the fixture's profile and consent,
// an auto-approval, sharing settings and a vault entry put in the data folder, the loopback
// account's status, the self-check's thirteen rows and the application's version.
TEST_F(SettingsView, EachSectionShowsWhatTheBackEndHolds) {
  write_private_file(data() / "state" / "material-auto-approvals.json",
                     R"({"version":1,"approvals":[{"toolName":"git.rewrite",)"
                     R"("actionLabel":"Rewrite Git history or force-push","enabledAtMs":1700000000000}]})");
  write_private_file(data() / "skills" / "settings.json",
                     R"({"shareEnabled":false,"shareConsentedAt":"2025-01-02T03:04:05Z","disclosureSeen":false,)"
                     R"("lastProposalAt":null})");
  // The vault's file is made by its first use; an entry whose label carries a bidirectional
  // control is then put straight into it.
  ASSERT_EQ(call("vault_list"), (json{{"ok", true}, {"value", json::array()}}));
  sqlite3_cli(data() / "vault.sqlite3",
              "INSERT INTO entries (name, label, tags, created_at) VALUES ('bank', 'My \u202Ebank', 'money,home', "
              "1700000000);");

  struct Section {
    const char* id;
    std::string shown;  // a script condition on the section's panel, `p`
  };
  const Section sections[] = {
      {"settings-you",
       "const v = [...p.querySelectorAll('input')].map(i => i.value);"
       "return v.join('|') === 'Ana||Quillmere';"},
      {"settings-full-control",
       "return p.querySelector('[role=switch]').checked && p.innerText.includes('Full control is on.');"},
      {"settings-approvals",
       "const on = [...p.querySelectorAll('li')].filter(li => li.querySelector('input').checked)"
       ".map(li => li.dataset.toolName);"
       "return on.join() === 'git.rewrite' && p.innerText.includes('Runs without asking since')"
       // Owner words and switches big enough to hit: no tool id on the page.
       " && !/[a-z]+\\.[a-zA-Z]+/.test(p.innerText)"
       " && p.querySelector('[role=switch]').getBoundingClientRect().width >= 16;"},
      {"settings-sharing",
       "return !p.querySelector('[role=switch]').checked && p.innerText.includes('You agreed to sharing on')"
       " && p.innerText.includes('No anonymous id has been made yet.');"},
      {"settings-account",
       "return p.innerText.includes('Plan: pro') && p.querySelector('input[inputmode=decimal]').value === '10.00'"
       " && p.innerText.includes('From $5.00 to $50.00.') && p.innerText.includes('OpenAI: no key')"
       " && p.querySelectorAll('ul.services > li').length === 9;"},
      {"settings-health",
       "const rows = p.querySelectorAll('.check-row');"
       "return rows.length === 13 && p.querySelector('[data-check-id=state_dir]').classList.contains('ok')"
       " && p.innerText.includes('Input backend: synthetic X11 input')"
       " && p.innerText.includes('Closed: the runtime runs normally.')"
       // Owner words: a channel nobody set up is not a warning, and no remedy names a tool.
       " && p.querySelector('[data-check-id=telegram] .check-status').textContent === 'Not set up'"
       " && p.querySelector('[data-check-id=slack] .check-status').textContent === 'Not set up'"
       " && !p.innerText.includes('channels.') && !p.innerText.includes('Degraded');"},
      {"settings-secrets",
       "return p.innerText.includes('My <U+202E>bank (bank)') && p.innerText.includes('Tags: money, home')"
       " && p.innerText.includes('Holds: nothing sealed') && !p.innerHTML.includes('\\u202E');"},
      {"settings-about", "return p.innerText.includes('Version: ' + " + quoted(std::string(kAppVersion)) + ");"},
  };
  for (const auto& section : sections) {
    open(section.id);
    EXPECT_TRUE(s->wait_for("const p = document.getElementById(" + quoted(section.id) + ");" + section.shown))
        << section.id << ":\n"
        << text_of(section.id);
  }
  // The sharing section showed its disclosure, and the settings say so now.
  EXPECT_EQ(file_json(data() / "skills" / "settings.json")["disclosureSeen"], true);

  // The Work view and this one take turns in place of the conversation.
  s->run_sync("document.getElementById('open-work').click(); return true;");
  EXPECT_EQ(s->run_sync("return [settings.hidden, work.hidden, conversation.hidden].join();"), "true,false,true");
  s->run_sync("document.getElementById('open-settings').click(); return true;");
  EXPECT_EQ(s->run_sync("return [settings.hidden, work.hidden, conversation.hidden].join();"), "false,true,true");
  s->run_sync("document.getElementById('open-settings').click(); return true;");
  EXPECT_EQ(s->run_sync("return [settings.hidden, work.hidden, conversation.hidden].join();"), "true,true,false");
}

// At the window's own size every section's tab is in view at once, each on one line: none is
// below the fold, where the owner would have to scroll to find it.
TEST_F(SettingsView, EveryTabIsInViewAtTheWindowsOwnSize) {
  open("settings-you");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('settings').hidden;"));
  EXPECT_EQ(s->run_sync("return [window.innerWidth, window.innerHeight];"), json::array({800, 500}));
  const json out_of_view = s->run_sync(
      "const list = document.querySelector('#settings .tabs'); const box = list.getBoundingClientRect();"
      "return Array.from(list.querySelectorAll('[role=tab]')).filter(t => { const r = t.getBoundingClientRect();"
      "  const twoLines = 2.2 * parseFloat(getComputedStyle(t).fontSize);"
      "  return r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || t.clientHeight > twoLines; })"
      ".map(t => t.textContent);");
  EXPECT_EQ(out_of_view, json::array()) << s->run_sync(
      "const l = document.querySelector('#settings .tabs'); return [l.clientHeight, l.scrollHeight];");
  EXPECT_GE(s->run_sync("return document.querySelectorAll('#settings .tabs [role=tab]').length;").get<int>(), 14);
  s->keep_screenshot("settings-tabs.png");
}

TEST_F(SettingsView, TheProfileIsSavedFromTheFormAndARefusedOneChangesNothing) {
  write_private_file(data() / "profile.json",
                     R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":"brief"},)"
                     R"("savedAt":null,"fullControlGranted":true,"fullControlGrantedAt":null,"version":1})");
  const std::string before = read_text_file(data() / "profile.json");
  open("settings-you");
  ASSERT_TRUE(s->wait_for("return document.querySelector('#settings-you input').value === 'Ana';"));
  s->run_sync(
      "const i = document.querySelectorAll('#settings-you input'); i[0].value = '  ';"
      "document.querySelector('#settings-you form').requestSubmit(); return true;");
  EXPECT_TRUE(shows("settings-you", "The profile was not saved: name cannot be empty"));
  EXPECT_EQ(read_text_file(data() / "profile.json"), before);

  s->run_sync(
      "const i = document.querySelectorAll('#settings-you input'); i[0].value = ' Bea ';"
      "i[1].value = 'she/her'; document.querySelector('#settings-you form').requestSubmit(); return true;");
  ASSERT_TRUE(shows("settings-you", "Saved."));
  EXPECT_EQ(s->run_sync("return document.querySelector('#settings-you .error').textContent;"), "");
  const json saved = file_json(data() / "profile.json");
  EXPECT_EQ(saved["user"], (json{{"name", "Bea"}, {"pronouns", "she/her"}}));
  // What the form does not show stays as it was: the style and the consent.
  EXPECT_EQ(saved["agent"], (json{{"name", "Quillmere"}, {"style", "brief"}}));
  EXPECT_EQ(saved["fullControlGranted"], true);
  EXPECT_EQ(s->run_sync("return document.querySelector('#settings-you input').value;"), "Bea");
}

// Off, on, off and on again with the switch alone: the standing grant on disk follows, and the
// switch shows the consent read back, also when the change is refused.
TEST_F(SettingsView, FullControlTurnsOffAndOnAgainAndTheSwitchShowsWhatWasSaved) {
  const fs::path grant = data() / "state" / "operator-autonomy-grant-v1.json";
  const std::string the_switch = "document.querySelector('#settings-full-control [role=switch]')";
  const auto settled = [&](bool checked) {
    return s->wait_for("const w = " + the_switch +
                       "; return !w.disabled && w.checked === " + (checked ? "true" : "false") + ";");
  };
  const auto flip = [&] { s->run_sync(the_switch + ".click(); return true;"); };
  open("settings-full-control");
  ASSERT_TRUE(settled(true));

  flip();
  ASSERT_TRUE(settled(false)) << text_of("settings-full-control");
  EXPECT_EQ(file_json(data() / "profile.json")["fullControlGranted"], false);
  EXPECT_FALSE(fs::exists(grant)) << "no grant was ever issued, so none is made to be revoked";
  // Off, the page says what the assistant then does: nothing on this computer (no card asks).
  EXPECT_TRUE(shows("settings-full-control",
                    "Full control is off: Quillmere answers, but does nothing on this "
                    "computer until you turn it on here."));
  EXPECT_EQ(text_of("settings-full-control").find("asks before"), std::string::npos);

  flip();
  ASSERT_TRUE(settled(true)) << text_of("settings-full-control");
  EXPECT_EQ(file_json(data() / "profile.json")["fullControlGranted"], true);
  EXPECT_TRUE(file_json(grant)["revokedAtMs"].is_null());

  flip();
  ASSERT_TRUE(settled(false)) << text_of("settings-full-control");
  const json revoked = file_json(grant);
  EXPECT_TRUE(revoked["revokedAtMs"].is_number_unsigned()) << revoked.dump();
  EXPECT_EQ(file_json(data() / "profile.json")["fullControlGranted"], false);

  flip();
  ASSERT_TRUE(settled(true)) << text_of("settings-full-control");
  const json reenabled = file_json(grant);
  EXPECT_TRUE(reenabled["revokedAtMs"].is_null()) << reenabled.dump();
  EXPECT_GT(reenabled["generation"].get<std::uint64_t>(), revoked["generation"].get<std::uint64_t>());
  EXPECT_EQ(text_of("settings-full-control").find("not saved"), std::string::npos);

  // Without the account's credential the change is refused: the error shows, and the switch
  // returns to the consent still stored.
  ASSERT_TRUE(foundation::delete_account_credential().has_value());
  flip();
  EXPECT_TRUE(
      shows("settings-full-control",
            "Your answer was not saved: tenant credentials are required to change the signed operator mandate"));
  EXPECT_TRUE(settled(true));
  EXPECT_EQ(file_json(data() / "profile.json")["fullControlGranted"], true);
  EXPECT_EQ(file_json(grant), reenabled);
}

TEST_F(SettingsView, TheApprovalsSectionOffersEveryAutoApprovableToolAndSavesItsSwitch) {
  open("settings-approvals");
  ASSERT_TRUE(
      s->wait_for("return document.querySelectorAll('#settings-approvals li').length > 0 && "
                  "!document.querySelector('#settings-approvals input').disabled;"));
  // The page's list is the catalogue's: every tool the generic approval can run, under its label.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& tool : broker::local_tool_catalog()) {
    if (broker::is_step_up_material_tool(tool.name))
      expected.emplace_back(std::string(tool.name), std::string(broker::material_action_label(tool.name)));
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& row : s->run_sync("return [...document.querySelectorAll('#settings-approvals li')]"
                                     ".map(li => [li.dataset.toolName, li.querySelector('label').textContent]);"))
    offered.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, expected);

  const fs::path file = data() / "state" / "material-auto-approvals.json";
  const std::string the_switch =
      "document.querySelector('#settings-approvals li[data-tool-name=\"files.deletePermanent\"] input')";
  const auto settled = [&](bool checked) {
    return s->wait_for("const w = " + the_switch +
                       "; return !w.disabled && w.checked === " + (checked ? "true" : "false") + ";");
  };
  s->run_sync(the_switch + ".click(); return true;");
  ASSERT_TRUE(settled(true));
  const json on = file_json(file);
  ASSERT_EQ(on["approvals"].size(), 1u) << on.dump();
  EXPECT_EQ(on["approvals"][0]["toolName"], "files.deletePermanent");
  EXPECT_EQ(on["approvals"][0]["actionLabel"], "Permanently delete files");
  EXPECT_EQ(call("material_auto_approval_list")["value"].size(), 1u);

  s->run_sync(the_switch + ".click(); return true;");
  ASSERT_TRUE(settled(false));
  EXPECT_EQ(file_json(file)["approvals"], json::array());
}

// "Reset" asks once inside the page: cancelled, nothing is forgotten; confirmed, the sharing
// settings, the anonymous id and what adaptation kept are gone.
TEST_F(SettingsView, ResetAsksOnceAndOnlyTheConfirmationForgetsWhatWasLearned) {
  write_private_file(data() / "skills" / "settings.json",
                     R"({"shareEnabled":false,"shareConsentedAt":null,"disclosureSeen":true,"lastProposalAt":null})");
  write_private_file(data() / "adaptation" / "fingerprints.jsonl", "{}\n");
  ASSERT_TRUE(call("skills_ensure_source_id")["ok"].get<bool>());
  open("settings-sharing");
  ASSERT_TRUE(shows("settings-sharing", "An anonymous id exists."));
  const auto press = [&](const std::string& label) {
    s->run_sync("[...document.querySelectorAll('#settings-sharing button')].find(b => b.textContent === " +
                quoted(label) + " && !b.hidden && !b.closest('[hidden]')).click(); return true;");
  };
  press("Reset");
  ASSERT_TRUE(s->wait_for("return document.activeElement.textContent === 'Cancel';"));
  EXPECT_TRUE(shows("settings-sharing", "Forget the sharing choice, the anonymous id and everything learned"));
  press("Cancel");
  EXPECT_TRUE(fs::exists(data() / "skills" / "source-id.json"));
  EXPECT_TRUE(fs::exists(data() / "adaptation" / "fingerprints.jsonl"));

  press("Reset");
  press("Reset everything learned");
  ASSERT_TRUE(shows("settings-sharing", "Everything learned was forgotten")) << text_of("settings-sharing");
  EXPECT_FALSE(fs::exists(data() / "skills" / "settings.json"));
  EXPECT_FALSE(fs::exists(data() / "skills" / "source-id.json"));
  EXPECT_FALSE(fs::exists(data() / "adaptation" / "fingerprints.jsonl"));
  EXPECT_TRUE(shows("settings-sharing", "No anonymous id has been made yet."));
  // Back to its default: nothing is sent until the owner agrees, and the switch shows it off.
  EXPECT_TRUE(shows("settings-sharing", "You have not agreed to sharing: nothing is sent."));
  EXPECT_EQ(s->run_sync("return document.querySelector('#settings-sharing [role=switch]').checked;"), false);
  s->run_sync("document.querySelector('#settings-sharing [role=switch]').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelector('#settings-sharing [role=switch]').checked;"))
      << text_of("settings-sharing");
  EXPECT_TRUE(shows("settings-sharing", "You agreed to sharing on"));
  const json stored = file_json(data() / "skills" / "settings.json");
  EXPECT_EQ(stored["shareEnabled"], true);
  EXPECT_TRUE(stored["shareConsentedAt"].is_string()) << stored.dump();
}

// The threshold goes to the billing service only when the back end takes it; a refused one is
// shown under the form and the account keeps its threshold.
TEST_F(SettingsView, ARechargeThresholdIsSetThroughTheWebApiAndARefusedOneChangesNothing) {
  open("settings-account");
  const std::string field = "document.querySelector('#settings-account input[inputmode=decimal]')";
  ASSERT_TRUE(s->wait_for("return " + field + ".value === '10.00';"));
  struct Case {
    const char* typed;
    const char* shown;
    std::vector<json> sent;  // every change the service received so far
  };
  const Case cases[] = {
      {"4", "The threshold was not changed: rechargeThresholdCents must be between 500 and 5000", {}},
      {"ten", "Enter an amount in dollars, such as 20.00.", {}},
      {"25.5", "The account recharges below $25.50.", {json{{"rechargeThresholdCents", 2550}}}},
  };
  for (const auto& c : cases) {
    s->run_sync(field + ".value = " + quoted(c.typed) +
                "; document.querySelector('#settings-account form').requestSubmit(); return true;");
    EXPECT_TRUE(shows("settings-account", c.shown)) << c.typed << "\n" << text_of("settings-account");
    EXPECT_EQ(proxy.threshold_changes(), c.sent) << c.typed;
    if (c.sent.empty()) {
      EXPECT_TRUE(shows("settings-account", "The account recharges below $10.00.")) << c.typed;
    }
  }
  EXPECT_EQ(s->run_sync("return " + field + ".value;"), "25.50");
}

// The tests that save a key start and end with both provider slots empty (their turn at the
// slots is the view's).
class SettingsByoKey : public SettingsView {
 protected:
  bool cleared = false;

  void SetUp() override {
    SettingsView::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cleared = true;
    clear_slots();
  }
  void TearDown() override {
    if (cleared) clear_slots();
    SettingsView::TearDown();
  }
  static void clear_slots() {
    for (const char* provider : {"openai", "anthropic"})
      EXPECT_TRUE(foundation::delete_os_credential(model::byo_credential_target(provider)).has_value());
  }
};

TEST_F(SettingsByoKey, ASavedKeyIsReportedSetAndAppearsInNoFileLogOrPageText) {
  const std::string key = "sk-" + random_hex(24);
  open("settings-account");
  ASSERT_TRUE(shows("settings-account", "OpenAI: no key"));
  s->run_sync(
      "document.getElementById('byo-provider').value = 'openai';"
      "document.querySelector('#settings-account input[type=password]').value = " +
      quoted(key) +
      "; document.querySelector('#settings-account input[type=password]').form.requestSubmit();"
      "return true;");
  ASSERT_TRUE(shows("settings-account", "The OpenAI key was saved.")) << text_of("settings-account") << log();
  EXPECT_TRUE(shows("settings-account", "OpenAI: a key is set"));
  EXPECT_TRUE(shows("settings-account", "Anthropic: no key"));
  EXPECT_EQ(call("byo_key_status"), (json{{"ok", true}, {"value", {{"openai", true}, {"anthropic", false}}}}));
  EXPECT_EQ(proxy.byo_registrations(), std::vector<std::string>{"openai"});

  // Nowhere afterwards: not in the page (its markup and every field), no file of the home
  // folder (the data folder and the application's log among them).
  EXPECT_EQ(s->run_sync("const key = " + quoted(key) +
                        "; return document.documentElement.outerHTML.includes(key) || "
                        "[...document.querySelectorAll('input, textarea')].some(i => i.value.includes(key));"),
            false);
  EXPECT_EQ(s->run_sync("return document.body.innerText.includes(" + quoted(key) + ");"), false);
  std::vector<std::string> holding;
  for (const auto& entry : fs::recursive_directory_iterator(s->home())) {
    if (entry.is_regular_file() && read_text_file(entry.path()).find(key) != std::string::npos)
      holding.push_back(entry.path().string());
  }
  EXPECT_EQ(holding, std::vector<std::string>{});
  EXPECT_NE(log(), "") << "the application's log was written";
}

// Feedback from its section: a refused text is shown as the back end words it and nothing is
// sent; a sent one reaches the loopback web API as written and the page shows its reference.
TEST_F(SettingsView, FeedbackIsSentFromItsFormAndTheServicesReferenceIsShown) {
  open("settings-feedback");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('settings-feedback').hidden;"));
  const auto fill = [&](const std::string& kind, const std::string& title, const std::string& body,
                        const std::string& contact) {
    s->run_sync("document.getElementById('feedback-kind').value = " + quoted(kind) +
                "; document.getElementById('feedback-title').value = " + quoted(title) +
                "; document.getElementById('feedback-body').value = " + quoted(body) +
                "; document.getElementById('feedback-contact').value = " + quoted(contact) +
                "; document.getElementById('feedback-send').click(); return true;");
  };
  fill("bug", "   ", "It froze.", "");
  ASSERT_TRUE(shows("feedback-error", "title: required")) << text_of("settings-feedback");
  EXPECT_TRUE(proxy.feedback().empty());

  fill("feature", " Dark mode ", "Please add <b>dark</b> mode.", "ana@example.test");
  ASSERT_TRUE(shows("feedback-status", "Sent \u2014 reference fb-1")) << text_of("settings-feedback");
  EXPECT_EQ(text_of("feedback-error"), "");
  ASSERT_EQ(proxy.feedback().size(), 1u);
  const json sent = proxy.feedback()[0];
  EXPECT_EQ(sent["kind"], "feature");
  EXPECT_EQ(sent["title"], "Dark mode");
  EXPECT_EQ(sent["body"], "Please add <b>dark</b> mode.");
  EXPECT_EQ(sent["contact"], "ana@example.test");
  EXPECT_EQ(sent["appVersion"], std::string(kAppVersion));
  EXPECT_EQ(s->run_sync("return document.getElementById('feedback-title').value;"), "");
}

// Tab from the page's start to the header's gear, Enter, the arrow keys between the sections,
// Tab into one, Space on its switch and Escape back to the conversation.
// The setup's window is closed once the setup is done; About's button makes it again, at the
// profile step, as many times as it is asked for.
TEST_F(SettingsView, TheSetupOpensAgainFromAboutAfterItWasDone) {
  for (int round = 0; round < 2; ++round) {
    // The setup ends as its last page ends it: the overlay comes forward, the setup's window closes.
    ASSERT_EQ(call("wizard_summon_overlay"), (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return s->window_handles().size() == 1; }, kDesktopStepSeconds));
    s->switch_to(s->window_handles().front());
    open("settings-about");
    ASSERT_TRUE(shows("settings-about", "Open the setup again"));
    s->run_sync(
        "Array.from(document.querySelectorAll('#settings-about button'))"
        ".find(b => b.textContent === 'Open the setup again').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return s->window_handles().size() == 2; }, kDesktopStepSeconds)) << log();
    std::string wizard;
    for (const auto& handle : s->window_handles()) {
      s->switch_to(handle);
      if (s->wait_for("return !!window.__ZORVIK__;") && s->run_sync("return location.pathname;") == "/wizard.html")
        wizard = handle;
    }
    ASSERT_FALSE(wizard.empty());
    s->switch_to(wizard);
    EXPECT_TRUE(s->wait_for("return document.body.dataset.route === 'personalize' && document.hasFocus();"))
        << s->run_sync("return [document.body.dataset.route, document.hasFocus()];").dump() << "\n"
        << log();
    EXPECT_EQ(call("plugin:window|is_visible"), (json{{"ok", true}, {"value", true}}));
  }
  EXPECT_NE(log().find("the wizard window is made again"), std::string::npos) << log();
}

TEST_F(SettingsView, TheViewIsReachedAndOperatedWithTheKeyboardAlone) {
  s->run_sync("document.activeElement.blur(); return true;");
  bool reached = false;
  for (int i = 0; i < 12 && !reached; ++i) {
    ASSERT_TRUE(s->press_keys({kTab}));
    reached = s->run_sync("return document.activeElement.id;") == "open-settings";
  }
  ASSERT_TRUE(reached) << "Tab never reached the Settings button";
  EXPECT_EQ(s->run_sync("return document.activeElement.getAttribute('aria-label');"), "Settings");

  ASSERT_TRUE(s->press_keys({kEnter}));
  ASSERT_TRUE(
      s->wait_for("return !settings.hidden && conversation.hidden && "
                  "document.activeElement.id === 'tab-settings-you';"));
  ASSERT_TRUE(s->press_keys({kArrowDown}));
  ASSERT_TRUE(
      s->wait_for("return document.activeElement.id === 'tab-settings-full-control' && "
                  "!document.getElementById('settings-full-control').hidden;"));
  const std::string the_switch = "document.querySelector('#settings-full-control [role=switch]')";
  ASSERT_TRUE(s->wait_for("const w = " + the_switch + "; return !w.disabled && w.checked;"));
  ASSERT_TRUE(s->press_keys({kTab}));
  ASSERT_EQ(s->run_sync("return document.activeElement === " + the_switch + ";"), true);
  ASSERT_TRUE(s->press_keys({kSpace}));
  ASSERT_TRUE(s->wait_for("const w = " + the_switch + "; return !w.disabled && !w.checked;"))
      << text_of("settings-full-control");
  EXPECT_EQ(file_json(data() / "profile.json")["fullControlGranted"], false);

  ASSERT_TRUE(s->press_keys({kEscape}));
  EXPECT_TRUE(
      s->wait_for("return settings.hidden && !conversation.hidden && "
                  "document.activeElement.id === 'open-settings';"));
}

// A session bus and Secret Service of the test's own, whose login keyring the test locks while
// the application runs on them: no other test meets the locked keyring. The application starts in
// demo mode, so that the overlay opens before any account is saved.
class SettingsLockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = "unix:path=" + (dir_.path() / "bus").string();
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus_},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_.path() / "bus.log");
    for (const char* folder : {"data", "run"}) fs::create_directories(dir_.path() / folder);
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    keyring_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo zorvik-test-keyring | exec /usr/bin/gnome-keyring-daemon --foreground "
                                 "--unlock --components=secrets"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"HOME", dir_.path().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_},
                                           {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                           {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}},
        dir_.path() / "keyring.log");
    // Ready once it owns its name (asked without starting anything: a call to the name itself
    // would have the bus start a keyring of its own) and its login keyring answers.
    const auto owned = [&] {
      return run_process(
                 {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                 {.env = std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_}}})
          .out.starts_with("(true,)");
    };
    ASSERT_TRUE(wait_until(owned, kDesktopStepSeconds)) << read_text_file(dir_.path() / "keyring.log");
    ASSERT_TRUE(wait_until(
        [&] {
          return gdbus({"--object-path", "/org/freedesktop/secrets/collection/login", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"})
                     .exit_code == 0;
        },
        kDesktopStepSeconds))
        << read_text_file(dir_.path() / "keyring.log");
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_);
    s = std::make_unique<DesktopSession>();
    write_private_file(data() / "profile.json",
                       R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
                       R"("savedAt":null,"fullControlGranted":false,"fullControlGrantedAt":null,"version":1})");
    ASSERT_TRUE(s->start({"--demo"}));
    ASSERT_TRUE(s->wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');"));
  }
  void TearDown() override {
    s.reset();
    bus_env_.reset();
  }

  ProcessResult gdbus(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.env = std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_}}});
  }
  fs::path data() const { return s->home() / ".zorvik-studio"; }
  std::string check_row(const std::string& id) {
    return s
        ->run_sync("const r = document.querySelector('#settings-health [data-check-id=" + id +
                   "]'); return r ? r.className + ': ' + r.innerText : '';")
        .get<std::string>();
  }

  TempDir dir_;
  std::string bus_;
  std::unique_ptr<BackgroundProcess> daemon_;
  std::unique_ptr<BackgroundProcess> keyring_;
  std::optional<ScopedEnv> bus_env_;
  std::unique_ptr<DesktopSession> s;
};

TEST_F(SettingsLockedKeyring, ASelfCheckRowFailsAsTextAndNothingElseChanges) {
  // The account is saved from the page into the test's keyring, and the self-check finds it.
  ASSERT_EQ(
      s->run_async(turn_call("wizard_save_credentials",
                             "{args: {tenant_id: 'tenant-lock', bearer_token: 'bearer-token-0123456789abcdef'}}")),
      (json{{"ok", true}, {"value", nullptr}}));
  s->run_sync(
      "document.getElementById('open-settings').click();"
      "document.getElementById('tab-settings-health').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#settings-health .check-row').length === 13;"));
  EXPECT_TRUE(check_row("credentials").starts_with("check-row ok")) << check_row("credentials");

  const auto locked =
      gdbus({"--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
             "[objectpath '/org/freedesktop/secrets/collection/login']"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  const std::string profile = read_text_file(data() / "profile.json");

  s->run_sync(
      "[...document.querySelectorAll('#settings-health button')]"
      ".find(b => b.textContent === 'Run the self-check again').click(); return true;");
  ASSERT_TRUE(
      s->wait_for("const r = document.querySelector('#settings-health [data-check-id=credentials]');"
                  "return r.classList.contains('fail');"))
      << check_row("credentials");
  const std::string row = check_row("credentials");
  EXPECT_NE(row.find("Failed"), std::string::npos) << row;
  EXPECT_NE(row.find("Keychain read failed: "), std::string::npos) << row;
  EXPECT_NE(row.find("Unlock the login keychain, then relaunch Quillmere."), std::string::npos) << row;
  EXPECT_EQ(s->run_sync("return document.querySelectorAll('#settings-health .check-row').length;"), 13);
  EXPECT_TRUE(check_row("state_dir").starts_with("check-row ok")) << check_row("state_dir");
  EXPECT_EQ(s->run_sync("return document.querySelector('#settings-health .error').textContent;"), "");
  EXPECT_EQ(read_text_file(data() / "profile.json"), profile);
}

}  // namespace
}  // namespace zorvik::test
