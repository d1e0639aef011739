// The Settings sections that look after the program itself, in the running application through
// WebDriver: a tool server on this computer registered from its section lists its tools there, a
// refused or unreachable one is said in words and stores nothing, and an entry's credential is
// never shown; the updates section offers a verified release with its notes, says why a check
// failed, and says plainly that a copy without the release key updates through its package;
// each repair says what it does before it runs, and a daily copy brings a deleted chat back; a
// provider key that is set says how it is replaced and stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/version.h"
#include "core/foundation/os_credential_store.h"
#include "core/model/byo_key.h"
#include "core/updates/release.h"
#include "core/updates/release_key.h"
#include "core/web/host_lookup.h"
#include "support/desktop_session.h"
#include "support/loopback_tls_server.h"
#include "support/mcp_reference_server.h"
#include "support/overlay_turn_test.h"
#include "support/release_feed.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens the view through its header button, then the section through its tab.
void open_section(DesktopSession& s, const std::string& section) {
  s.run_sync(
      "if (document.getElementById('settings').hidden) document.getElementById('open-settings').click();"
      "document.getElementById('tab-" +
      section + "').click(); return true;");
}

bool section_shows(DesktopSession& s, const std::string& id, const std::string& text) {
  return s.wait_for("return document.getElementById(" + js_text(id) + ").innerText.includes(" + js_text(text) + ");");
}

std::string section_text(DesktopSession& s, const std::string& id) {
  return s.run_sync("return document.getElementById(" + js_text(id) + ").innerText;").get<std::string>();
}

// Fills the section's registration form and sends it.
void register_server(DesktopSession& s, const std::string& name, const std::string& url) {
  s.run_sync("const i = document.querySelectorAll('#settings-mcp form input'); i[0].value = " + js_text(name) +
             "; i[1].value = " + js_text(url) +
             "; i[2].value = 'Test tools'; document.querySelector('#settings-mcp form').requestSubmit(); return true;");
}

class SettingsUpkeep : public OverlayTurnTest {
 protected:
  std::string text_of(const std::string& id) { return section_text(*s, id); }
  bool shows(const std::string& id, const std::string& text) { return section_shows(*s, id, text); }
  json call(const std::string& name, const std::string& args = "{}") { return s->run_async(turn_call(name, args)); }
  fs::path registry() const { return data() / "mcp-servers.json"; }
};

// The owner registers a server on this computer and sees its tools; a name instead of a numeric
// address is refused and writes nothing; a server that went away is said to be unreachable.
TEST_F(SettingsUpkeep, AServerOnThisComputerIsRegisteredAndListsItsToolsAndARefusedOneIsNotStored) {
  auto server = std::make_unique<McpReferenceServer>();
  open_section(*s, "settings-mcp");
  ASSERT_TRUE(shows("settings-mcp", "No server has been added yet.")) << text_of("settings-mcp");
  const std::string before = read_text_file(registry());

  register_server(*s, "local-tools", "http://localhost:" + std::to_string(server->port()) + "/mcp");
  ASSERT_TRUE(shows("settings-mcp", "The server was not added: ")) << text_of("settings-mcp");
  EXPECT_TRUE(
      shows("settings-mcp", "write the numeric address 127.0.0.1 (or [::1]) in place of a name such as localhost."))
      << text_of("settings-mcp");
  EXPECT_EQ(read_text_file(registry()), before);

  register_server(*s, "local-tools", server->url());
  ASSERT_TRUE(shows("settings-mcp", "Added local-tools.")) << text_of("settings-mcp") << log();
  const std::string tools =
      "Array.from(document.querySelectorAll('#settings-mcp [data-server=\"local-tools\"] "
      "[data-tool]')).map(t => t.dataset.tool).join()";
  ASSERT_TRUE(s->wait_for("return " + tools + " !== '';")) << text_of("settings-mcp");
  std::string expected;
  for (const auto& tool : McpReferenceServer::tool_list())
    expected += (expected.empty() ? "" : ",") + tool["name"].get<std::string>();
  EXPECT_EQ(s->run_sync("return " + tools + ";"), expected);
  EXPECT_TRUE(shows("settings-mcp", "On this computer: " + server->url()));
  EXPECT_TRUE(shows("settings-mcp", "Signed by this device on "));
  EXPECT_TRUE(shows("settings-mcp", "No credential is sent to it."));
  const json stored = json::parse(read_text_file(registry()));
  ASSERT_EQ(stored["servers"].size(), 1u);
  EXPECT_EQ(stored["servers"][0]["url"], server->url());
  EXPECT_TRUE(stored["servers"][0]["loopback"]["signature"].is_string());

  // The server stops: asking for its tools says so, and the entry stays as it was.
  server.reset();
  s->run_sync(
      "const b = document.querySelector('#settings-mcp [data-server=\"local-tools\"] button');"
      "b.click(); b.click(); return true;");
  EXPECT_TRUE(shows("settings-mcp", "Its tools could not be read: no process is listening on loopback port"))
      << text_of("settings-mcp");
  EXPECT_EQ(json::parse(read_text_file(registry())), stored);
}

// An entry whose credential is written into the servers file: the page says where it is kept and
// never shows it.
class SettingsUpkeepWithCredential : public SettingsUpkeep {
 protected:
  std::string secret = "sekret-" + random_hex(12);
  void before_start() override {
    write_private_file(registry(), json{{"servers",
                                         {{{"name", "remote"},
                                           {"transport", "http"},
                                           {"url", "https://tools.example/mcp"},
                                           {"auth", {{"kind", "bearer"}, {"value_ref", "literal:" + secret}}}}}}}
                                       .dump());
  }
};

TEST_F(SettingsUpkeepWithCredential, AStoredCredentialIsNamedByWhereItIsKeptAndNeverShown) {
  open_section(*s, "settings-mcp");
  ASSERT_TRUE(shows("settings-mcp", "Its credential is written in the servers file.")) << text_of("settings-mcp");
  EXPECT_TRUE(shows("settings-mcp", "On the internet: https://tools.example/mcp"));
  EXPECT_EQ(s->run_sync("return document.documentElement.outerHTML.includes(" + js_text(secret) + ");"), false);
}

// Two public servers on a loopback identity service: one publishes its sign-in beneath its
// address, the other publishes none. The page is trusted with this service's certificate beside
// the model proxy's.
class SettingsUpkeepSignIn : public SettingsUpkeep {
 protected:
  LoopbackTlsServer identity{[](ServerExchange& ex) {
                               if (ex.request().target != "/mcp/.well-known/oauth-authorization-server")
                                 return void(ex.send_whole(404, "text/plain", "no such document"));
                               ex.send_whole(200, "application/json",
                                             json{{"issuer", "https://auth.test"},
                                                  {"authorization_endpoint", "https://auth.test/authorize"},
                                                  {"token_endpoint", "https://auth.test/token"},
                                                  {"scopes_supported", {"tools.read", "tools.run"}}}
                                                 .dump());
                             },
                             TlsServerPlace{0, {"auth.test"}}};
  TempDir trust_dir;
  ScopedEnv trust{"SSL_CERT_FILE", both_authorities()};
  ScopedEnv resolve{web::kTestResolveVariable, "+auth.test=127.0.0.1"};

  std::string both_authorities() {
    const char* proxy_authority = std::getenv("SSL_CERT_FILE");
    const fs::path bundle = trust_dir.path() / "both.pem";
    write_private_file(bundle, (proxy_authority ? read_text_file(proxy_authority) : "") + identity.ca_pem());
    return bundle.string();
  }
  std::string origin() const { return "https://auth.test:" + std::to_string(identity.port()); }
  void before_start() override {
    write_private_file(registry(), json{{"servers",
                                         {{{"name", "published"}, {"transport", "http"}, {"url", origin() + "/mcp"}},
                                          {{"name", "silent"}, {"transport", "http"}, {"url", origin() + "/other"}}}}}
                                       .dump());
  }
  void check_sign_in(const std::string& server) {
    s->run_sync("[...document.querySelectorAll('#settings-mcp [data-server=\"" + server +
                "\"] button')].find(b => b.textContent === 'Check how it signs in').click(); return true;");
  }
};

TEST_F(SettingsUpkeepSignIn, APublicServersSignInIsShownAndOneWithoutAnyIsSaidToHaveNone) {
  open_section(*s, "settings-mcp");
  ASSERT_TRUE(shows("settings-mcp", "On the internet: " + origin() + "/other")) << text_of("settings-mcp");
  const std::string before = read_text_file(registry());
  check_sign_in("published");
  ASSERT_TRUE(shows("settings-mcp", "Signs in with https://auth.test.")) << text_of("settings-mcp") << log();
  EXPECT_TRUE(shows("settings-mcp", "Sign-in page: https://auth.test/authorize"));
  EXPECT_TRUE(shows("settings-mcp", "It can grant: tools.read, tools.run"));
  EXPECT_TRUE(shows("settings-mcp", "It does not let programs register themselves"));

  check_sign_in("silent");
  EXPECT_TRUE(shows("settings-mcp", "No sign-in was found for it: ")) << text_of("settings-mcp");
  EXPECT_EQ(read_text_file(registry()), before);
}

// A daily copy that holds a chat deleted since: the check finds it missing, and the copy's restore,
// asked once, brings it back. Each repair's explanation is on screen before it is pressed.
TEST_F(SettingsUpkeep, TheRepairsSayWhatTheyDoAndADailyCopyBringsADeletedChatBack) {
  const json made = call("chats_create", R"({"args": {"title": "Holiday plans"}})");
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["id"];
  // The copy of the day is taken at start: a start after the chat was made holds it.
  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(s->wait_for("return !!document.getElementById('composer');"));
  ASSERT_TRUE(wait_until(
      [&] {
        const json copies = call("chats_history_snapshots");
        return copies["ok"] == true && copies["value"].size() == 1 && copies["value"][0]["chatCount"] == 1;
      },
      kDesktopStepSeconds));
  ASSERT_EQ(call("chats_delete", R"({"chatId": )" + js_text(id) + "}")["ok"], true);

  open_section(*s, "settings-troubleshooting");
  const std::string panel = "settings-troubleshooting";
  ASSERT_TRUE(shows(panel, "1 chat, 0 messages")) << text_of(panel);
  for (const char* explained : {"Repair makes the identity when it is missing", "It changes nothing.",
                                "a chat that is still here is left as it is"})
    EXPECT_TRUE(shows(panel, explained)) << explained;
  EXPECT_TRUE(shows(panel, "Ready: this device's identity is in place.")) << text_of(panel);

  s->run_sync(
      "[...document.querySelectorAll('#settings-troubleshooting button')]"
      ".find(b => b.textContent === 'Check the chats').click(); return true;");
  ASSERT_TRUE(shows(panel, "0 chats with 0 messages are saved. 1 chat is missing since the daily copy of "))
      << text_of(panel);

  s->run_sync("document.querySelector('#settings-troubleshooting li[data-date] button').click(); return true;");
  ASSERT_TRUE(shows(panel, "Bring back the chats and projects of "));
  EXPECT_EQ(call("chats_list")["value"].size(), 0u) << "the question alone restores nothing";
  s->run_sync("document.querySelector('#settings-troubleshooting li[data-date] .danger').click(); return true;");
  ASSERT_TRUE(shows(panel, "1 chat and 0 projects brought back; 0 chats were still here.")) << text_of(panel);
  const json listed = call("chats_list");
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["id"], id);

  s->run_sync(
      "[...document.querySelectorAll('#settings-troubleshooting button')]"
      ".find(b => b.textContent === 'Repair install').click(); return true;");
  EXPECT_TRUE(shows(panel, "Repaired: this device's identity is in place.")) << text_of(panel);
}

// What the self-check view finds on this computer, in words: the rights it runs with (those of
// this test), no antivirus list on this system, the runtime.
TEST_F(SettingsUpkeep, TheHealthSectionSaysWhatItFindsOnThisComputer) {
  open_section(*s, "settings-health");
  const std::string rights = ::geteuid() == 0 ? "Runs with administrator rights (as root): it should not need them."
                                              : "Runs as you, without administrator rights.";
  for (const std::string& line :
       {rights, std::string("Antivirus exclusions: this system keeps no exclusion list, so there is nothing to set."),
        std::string("The assistant's runtime is ready."), std::string("Applications it can open: ")})
    EXPECT_TRUE(shows("settings-health", line)) << line << "\n" << text_of("settings-health");
}

// A provider slot that holds a key keeps it: a second save says how a key is replaced.
class SettingsUpkeepKeys : public SettingsUpkeep {
 protected:
  KeyringTargetTurn slots{"byo-key-slots"};
  bool cleared = false;
  void SetUp() override {
    SettingsUpkeep::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cleared = true;
    clear();
  }
  void TearDown() override {
    if (cleared) clear();
    SettingsUpkeep::TearDown();
  }
  static void clear() {
    for (const char* provider : {"openai", "anthropic"})
      EXPECT_TRUE(foundation::delete_os_credential(model::byo_credential_target(provider)).has_value());
  }
  void save(const std::string& key) {
    s->run_sync(
        "document.getElementById('byo-provider').value = 'openai';"
        "const f = document.querySelector('#settings-account input[type=password]'); f.value = " +
        js_text(key) + "; f.form.requestSubmit(); return true;");
  }
};

TEST_F(SettingsUpkeepKeys, ASecondKeyIsRefusedWithTheWayToReplaceItAndTheFirstStays) {
  const std::string first = "sk-" + random_hex(24);
  open_section(*s, "settings-account");
  ASSERT_TRUE(shows("settings-account", "OpenAI: no key"));
  save(first);
  ASSERT_TRUE(shows("settings-account", "The OpenAI key was saved.")) << text_of("settings-account");
  save("sk-" + random_hex(24));
  ASSERT_TRUE(shows("settings-account",
                    "The key was not saved: a OpenAI key is set already. To replace it, delete the entry "
                    "ai.zorvik.studio.byo.openai in the system keyring"))
      << text_of("settings-account");
  auto held = foundation::read_os_credential(model::byo_credential_target("openai"));
  ASSERT_TRUE(held.has_value() && held->found);
  EXPECT_EQ(held->secret.view(), first);
  EXPECT_EQ(proxy.byo_registrations(), std::vector<std::string>{"openai"});
}

std::string raised_version() {
  auto v = updates::parse_semantic_version(kAppVersion).value();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

// The updates section against the loopback release feed, with the key the testing program is
// given in place of the built-in one.
class SettingsUpdates : public ::testing::Test {
 protected:
  ReleaseFeed feed;
  MinisignKey maker;
  ScopedEnv resolve{web::kTestResolveVariable, "+updates.test=127.0.0.1"};
};

TEST_F(SettingsUpdates, ACheckOffersAVerifiedReleaseWithItsNotesAndARefusedCheckSaysWhy) {
  const std::string manifest =
      feed.manifest(raised_version(), {{"zorvik-studio", "a"}, {"zorvik-studio-desktop", "b"}});
  feed.offer(manifest, maker.sign(manifest));
  ScopedEnv key(updates::test_seams::kTestReleaseKeyVariable, maker.built_in_form());
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  open_section(s, "settings-updates");
  const std::string panel = "settings-updates";
  ASSERT_TRUE(section_shows(s, panel, "Version " + raised_version() + " is available")) << section_text(s, panel);
  EXPECT_TRUE(section_shows(s, panel, "Running version: " + std::string(kAppVersion)));
  EXPECT_TRUE(section_shows(s, panel, "notes of " + raised_version()));
  EXPECT_EQ(s.run_sync("return [...document.querySelectorAll('#settings-updates button')]"
                       ".filter(b => !b.hidden).map(b => b.textContent).join();"),
            "Check now,Install and restart");

  // The testing program runs from the build folder, which the updater cannot replace.
  s.run_sync("[...document.querySelectorAll('#settings-updates button')].pop().click(); return true;");
  EXPECT_TRUE(section_shows(s, panel,
                            "The update was not installed: it could not be downloaded, checked or put in place, and "
                            "the running version was left as it is."))
      << section_text(s, panel);

  // A manifest signed by another key is not offered, and the feed's refusal is said.
  MinisignKey stranger;
  feed.offer(manifest, stranger.sign(manifest));
  s.run_sync("document.querySelector('#settings-updates button').click(); return true;");
  ASSERT_TRUE(section_shows(s, panel, "The check did not finish: ")) << section_text(s, panel);
  EXPECT_TRUE(section_shows(s, panel, "signature"));
  EXPECT_FALSE(section_text(s, panel).find("is available") != std::string::npos) << section_text(s, panel);

  feed.answer_status(503, "busy");
  s.run_sync("document.querySelector('#settings-updates button').click(); return true;");
  EXPECT_TRUE(section_shows(s, panel, "The check did not finish: update feed answered HTTP 503"))
      << section_text(s, panel);
}

TEST_F(SettingsUpdates, ACopyWithoutTheReleaseKeySaysItUpdatesThroughItsPackage) {
  ScopedEnv no_key(updates::test_seams::kTestReleaseKeyVariable, std::nullopt);
  if (updates::release_key_text()) GTEST_SKIP() << "this build holds a release key";
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  open_section(s, "settings-updates");
  ASSERT_TRUE(section_shows(s, "settings-updates",
                            "This copy does not update itself: it is updated through the package it was installed "
                            "from."))
      << section_text(s, "settings-updates");
  EXPECT_EQ(s.run_sync("return document.querySelector('#settings-updates .error').textContent;"), "");
  EXPECT_TRUE(feed.requests().empty()) << "nothing is asked of the feed without a key to check its answer";
}

}  // namespace
}  // namespace zorvik::test
