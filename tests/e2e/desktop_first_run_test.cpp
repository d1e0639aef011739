// A new user's first run, through the windows alone: the wizard opens on a fresh home, the user
// signs in with the account's tenant and token, names themself, answers the consent question,
// sees what the assistant may use, opens the assistant and gets an answer from the (loopback)
// model proxy. The test puts nothing in the keyring: the wizard stores the credential.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/desktop_session.h"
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

}  // namespace
}  // namespace zorvik::test
