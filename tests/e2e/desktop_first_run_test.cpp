// A new user's first run, through the windows alone: the wizard opens on a fresh home, the user
// signs in with the account's tenant and token, names themself, answers the consent question,
// sees what the assistant may use, opens the assistant and gets an answer from the (loopback)
// model proxy. The test puts nothing in the keyring: the wizard stores the credential. A sign-in
// whose account cannot be checked (the token refused, the service not answering, no address set)
// is named as such on the wizard's last page and in the first request's failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/foundation/local_tool_credentials.h"
#include "support/desktop_session.h"
#include "support/loopback_tls_server.h"
#include "support/scripted_model_proxy.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFirstRunTenant = "tenant-first-run";
constexpr std::string_view kFirstRunToken = "first-run-token-0123456789abcdef";

std::string first_run_call(const std::string& name) {
  return "window.__ZORVIK__.core.invoke(" + json(name).dump() +
         ", {}).then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

std::string page_of(DesktopSession& s, const std::string& path) {
  for (const auto& h : s.window_handles()) {
    s.switch_to(h);
    if (s.run_sync("return location.pathname") == path) return h;
  }
  return "";
}

// An account credential of the test's own, nothing saved: the user signs in.
using DesktopFirstRun = AccountCredentialTest;

TEST_F(DesktopFirstRun, FromTheWizardsSignInToAnAnsweredRequest) {
  ScriptedModelProxy proxy{std::string(kFirstRunTenant)};
  ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
  DesktopSession s;
  ASSERT_TRUE(s.start({}));
  const fs::path data = s.home() / ".zorvik-studio";
  const auto log = [&] { return read_text_file(s.home() / "app.log"); };

  ASSERT_FALSE(page_of(s, "/wizard.html").empty());
  ASSERT_TRUE(s.wait_for("return document.getElementById('route-start').classList.contains('shown');"));
  // Before sign-in the self-check says what is missing, and the start-up log says it too.
  const json before = s.run_async(first_run_call("self_check_run"));
  ASSERT_EQ(before["ok"], true) << before.dump();
  EXPECT_EQ(before["value"]["checks"][2]["status"], "fail");
  EXPECT_TRUE(before["value"]["summary"].get<std::string>().starts_with("Not healthy: ")) << before.dump();
  EXPECT_NE(before["value"]["summary"].get<std::string>().find("Model credentials"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return log().find("[self-check]   fail Model credentials: ") != std::string::npos; },
                         kDesktopStepSeconds))
      << log();
  // The device key is made at the start, and the start-up check runs once it is: no false failure.
  EXPECT_EQ(log().find("Device identity: Unavailable"), std::string::npos) << log();

  // Sign in: a tenant with a blank before it is trimmed by the page; the token as typed.
  s.run_sync("document.getElementById('tenant').value = ' " + std::string(kFirstRunTenant) +
             "';"
             "document.getElementById('token').value = '" +
             std::string(kFirstRunToken) +
             "';"
             "document.querySelector('#credentials-form button[type=submit]').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'personalize';"))
      << s.run_sync("return document.getElementById('credentials-error').textContent");
  EXPECT_EQ(s.run_sync("return document.getElementById('token').value"), "") << "the token stays on the page";
  EXPECT_EQ(read_text_file(data / "active-tenant"), kFirstRunTenant);

  s.run_sync(
      "document.getElementById('user-name').value = 'Ada';"
      "document.querySelector('#profile-form button[type=submit]').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'consent';"))
      << s.run_sync("return document.getElementById('profile-error').textContent");
  // The consent question says what a no does, and both answers are in view.
  const std::string consent = s.run_sync("return document.getElementById('route-consent').innerText;");
  EXPECT_NE(consent.find("If you say no, Quillmere only talks with you"), std::string::npos) << consent;
  EXPECT_EQ(consent.find("asks before"), std::string::npos) << consent;
  EXPECT_EQ(s.run_sync("return document.getElementById('consent-yes').getBoundingClientRect().bottom <= innerHeight;"),
            true);
  s.keep_screenshot("wizard-consent.png");
  s.run_sync("document.getElementById('consent-yes').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'perms';"))
      << s.run_sync("return document.getElementById('consent-error').textContent");
  // The X server of this session answers; no sound server does.
  EXPECT_TRUE(
      s.wait_for("return document.getElementById('perms-text').textContent === "
                 "'Keyboard and mouse control: available \u00b7 Screen capture: available \u00b7 "
                 "Microphone: not known (no sound server answered)';"))
      << s.run_sync("return document.getElementById('perms-text').textContent");

  s.run_sync("document.getElementById('open-assistant').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return s.window_handles().size() == 1; }, kDesktopStepSeconds)) << "the wizard closes";
  s.switch_to(s.window_handles()[0]);
  ASSERT_EQ(s.run_sync("return location.pathname"), "/overlay.html");
  ASSERT_TRUE(s.wait_for("return document.visibilityState === 'visible';"));

  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"},
                {R"({"decision":"respond"})"},
                {json{{"text", "Hello, Ada."}, {"evidence", json::array()}}.dump()}});
  s.run_sync(
      "document.getElementById('composer-input').value = 'Say hello';"
      "document.getElementById('composer').requestSubmit(); return true;");
  ASSERT_TRUE(
      s.wait_for("return Array.from(document.querySelectorAll('.message.assistant'))"
                 ".some(m => m.textContent === 'QuillmereHello, Ada.');"))
      << s.run_sync("return document.getElementById('conversation').textContent") << "\n"
      << log();
  EXPECT_GE(proxy.authority_checks(), 1u) << "the turn was admitted with the wizard's credential";
  // The memory notes were seeded at the start, before anyone was named; the profile the wizard
  // saved reached them, and the turn's memory block carries the owner's name.
  const std::string notes = read_text_file(data / "memory" / "user-profile.md");
  EXPECT_NE(notes.find("- Name: Ada\n"), std::string::npos) << notes;
  bool named = false;
  for (const auto& request : proxy.model_requests()) named = named || request.contains("- Name: Ada");
  EXPECT_TRUE(named) << "no model request carried the owner's name from the memory notes";

  // Signed in, the account row passes; the report never carries the token.
  const json after = s.run_async(first_run_call("self_check_run"));
  ASSERT_EQ(after["ok"], true) << after.dump();
  EXPECT_EQ(after["value"]["checks"][2]["status"], "ok");
  EXPECT_EQ(after["value"]["checks"][1]["status"], "ok") << "the device key exists once a turn was signed";
  EXPECT_EQ(after.dump().find(kFirstRunToken), std::string::npos);
  EXPECT_EQ(log().find(kFirstRunToken), std::string::npos) << "the token reached the log";
}

// The wizard from sign-in to its last page with `token`, saying no to full control.
void sign_in_to_last_page(DesktopSession& s, std::string_view token) {
  ASSERT_FALSE(page_of(s, "/wizard.html").empty());
  ASSERT_TRUE(s.wait_for("return document.getElementById('route-start').classList.contains('shown');"));
  s.run_sync("document.getElementById('tenant').value = " + js_text(std::string(kFirstRunTenant)) +
             "; document.getElementById('token').value = " + js_text(std::string(token)) +
             "; document.querySelector('#credentials-form button[type=submit]').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'personalize';"))
      << s.run_sync("return document.getElementById('credentials-error').textContent");
  s.run_sync(
      "document.getElementById('user-name').value = 'Ada';"
      "document.querySelector('#profile-form button[type=submit]').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'consent';"));
  s.run_sync("document.getElementById('consent-no').click(); return true;");
  ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'perms';"))
      << s.run_sync("return document.getElementById('consent-error').textContent");
}

TEST_F(DesktopFirstRun, TheLastPageAndTheFirstRequestNameWhyTheAccountCannotBeChecked) {
  // A port that was listening a moment ago and is closed now: nothing answers there.
  int closed_port = 0;
  {
    LoopbackTlsServer closed([](ServerExchange&) {});
    closed_port = closed.port();
  }
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> web_api;  // the address the program is started with, when not the proxy's
    bool unset = false;                  // started with no web API address at all
    std::string words;                   // what the owner is told, in part
  };
  const std::vector<Case> cases = {
      {"token-refused", "a-mistyped-token-0123456789", {}, false, "the account service refused your access token"},
      {"unreachable", std::string(kFirstRunToken), "https://127.0.0.1:" + std::to_string(closed_port), false,
       "the account service could not be reached"},
      {"not-configured",
       std::string(kFirstRunToken),
       {},
       true,
       "the address of your account's service is not set on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a first run: the keyring holds no account from the case before.
    ASSERT_TRUE(foundation::delete_account_credential().has_value());
    ScriptedModelProxy proxy{std::string(kFirstRunTenant)};
    proxy.accept_only(std::string(kFirstRunToken));
    std::optional<ScopedEnv> api;
    if (c.web_api || c.unset) api.emplace("ZORVIK_WEB_API_URL", c.unset ? std::optional<std::string>() : c.web_api);
    ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
    DesktopSession s;
    ASSERT_TRUE(s.start({}));
    const auto log = [&] { return read_text_file(s.home() / "app.log"); };
    sign_in_to_last_page(s, c.token);
    if (HasFatalFailure()) return;

    // The plan cannot be read, and the page says why in the owner's words.
    const std::string shown = "Your account is not available: " + c.words;
    ASSERT_TRUE(
        s.wait_for("return document.getElementById('account-status').textContent.startsWith(" + js_text(shown) + ");"))
        << s.run_sync("return document.getElementById('account-status').textContent") << "\n"
        << log();
    const std::string page = s.run_sync("return document.body.innerText;").get<std::string>();
    for (const char* engine_word : {"ZORVIK_", "HTTP", "curl", "Bearer", "tenant authority"})
      EXPECT_EQ(page.find(engine_word), std::string::npos) << engine_word << " in: " << page;
    // Everything the owner may press is in view.
    EXPECT_EQ(s.run_sync("const r = document.getElementById('sign-out').getBoundingClientRect();"
                         "const o = document.getElementById('open-assistant').getBoundingClientRect();"
                         "return r.bottom <= innerHeight && o.bottom <= innerHeight;"),
              true);
    if (c.name == "token-refused") {
      EXPECT_TRUE(s.run_sync("return document.getElementById('account-status').textContent;")
                      .get<std::string>()
                      .ends_with("press \u201cSign out\u201d below."));
    }
    s.keep_screenshot("wizard-last-page-" + c.name + ".png");

    // The first request fails for the same reason and says the same; the chat keeps it so.
    s.run_sync("document.getElementById('open-assistant').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return s.window_handles().size() == 1; }, kDesktopStepSeconds));
    s.switch_to(s.window_handles()[0]);
    ASSERT_TRUE(s.wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');"));
    s.run_sync(
        "document.getElementById('composer-input').value = 'Say hello';"
        "document.getElementById('composer').requestSubmit(); return true;");
    const std::string failed = "The assistant could not answer: " + c.words;
    ASSERT_TRUE(
        s.wait_for("return Array.from(document.querySelectorAll('.message.note'))"
                   ".some(m => m.textContent.startsWith(" +
                   js_text(failed) + "));"))
        << s.run_sync("return document.getElementById('conversation').textContent") << "\n"
        << log();
    EXPECT_TRUE(proxy.model_requests().empty()) << "a request went to the model without a checked account";
    s.keep_screenshot("first-request-" + c.name + ".png");
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(s.home() / ".zorvik-studio" / "chats"))
      kept = kept || read_text_file(entry.path()).find(failed) != std::string::npos;
    EXPECT_TRUE(kept) << "the chat does not keep the owner's reason";
    if (c.name != "token-refused") continue;

    // From the assistant's window the owner signs out and is back at the setup's sign-in page,
    // where the right token signs in.
    const std::string road =
        "To sign in again, open Settings (the gear button) \u25b8 Account and plan and press \u201cSign out\u201d.";
    EXPECT_TRUE(
        s.run_sync("return Array.from(document.querySelectorAll('.message.note'))"
                   ".some(m => m.textContent.endsWith(" +
                   js_text(road) + "));"))
        << s.run_sync("return document.getElementById('conversation').textContent");
    s.run_sync(
        "document.getElementById('open-settings').click();"
        "document.getElementById('tab-settings-account').click(); return true;");
    const std::string ask =
        "Array.from(document.querySelectorAll('#settings-account .ask-once'))"
        ".find(e => e.querySelector('button').textContent === 'Sign out')";
    // The section's parts are built the first time it opens.
    ASSERT_TRUE(
        s.wait_for("return document.getElementById('tab-settings-account').textContent === 'Account and plan' &&"
                   "!document.getElementById('settings-account').hidden && !!" +
                   ask + ";"))
        << s.run_sync(
               "return [document.getElementById('tab-settings-account').textContent,"
               "document.getElementById('settings-account').hidden,"
               "document.getElementById('settings-account').innerText];");
    EXPECT_EQ(s.run_sync("const a = " + ask + "; const r = a.getBoundingClientRect(); return r.bottom <= innerHeight;"),
              true)
        << "the sign-out is below the fold";
    s.run_sync(ask + ".querySelector('button').click(); return true;");
    s.keep_screenshot("account-sign-out-asked.png");
    s.run_sync(ask + ".querySelector('button.danger').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return !page_of(s, "/wizard.html").empty(); }, kDesktopStepSeconds))
        << "no setup window after signing out\n"
        << log();
    ASSERT_TRUE(s.wait_for("return document.getElementById('route-start').classList.contains('shown');"));
    const auto saved = foundation::read_bearer_credential_entry();
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->has_value()) << "the refused token is still saved";
    s.run_sync("document.getElementById('tenant').value = " + js_text(std::string(kFirstRunTenant)) +
               "; document.getElementById('token').value = " + js_text(std::string(kFirstRunToken)) +
               "; document.querySelector('#credentials-form button[type=submit]').click(); return true;");
    ASSERT_TRUE(s.wait_for("return document.body.dataset.route === 'personalize';"))
        << s.run_sync("return document.getElementById('credentials-error').textContent");
    const auto again = foundation::read_bearer_credential_entry();
    ASSERT_TRUE(again.has_value() && again->has_value());
  }
}

}  // namespace
}  // namespace zorvik::test
