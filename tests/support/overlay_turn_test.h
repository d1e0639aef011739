// The overlay of the running application with a signed-in owner and a scripted loopback model
// proxy: the fixture of the whole-application tests that type in the overlay and watch it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/desktop_session.h"
#include "support/scripted_model_proxy.h"
#include "support/secret_session.h"

namespace zorvik::test {

inline constexpr std::string_view kTurnTenant = "tenant-7f3a";

inline std::string turn_call(const std::string& name, const std::string& args = "{}") {
  return "window.__ZORVIK__.core.invoke(" + nlohmann::json(name).dump() + ", " + args +
         ").then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

inline std::string answer(const std::string& text) {
  return nlohmann::json{{"text", text}, {"evidence", nlohmann::json::array()}}.dump();
}
inline const std::string kRespond = R"({"decision":"respond"})";

// A signed-in owner who said yes to full control (unless a test says no), the overlay open, and a model proxy that
// answers from the test's script.
class OverlayTurnTest : public AccountCredentialTest {
 protected:
  ScriptedModelProxy proxy{std::string(kTurnTenant)};
  ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
  std::unique_ptr<DesktopSession> s;

  void SetUp() override {
    AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential(kTurnTenant, "bearer-token-0123456789abcdef"));
    s = std::make_unique<DesktopSession>(reach());
    {
      ScopedEnv home("HOME", s->home().string());
      auto identity = foundation::ensure_device_identity();
      ASSERT_TRUE(identity.has_value()) << identity.error().message;
      public_key = identity->public_key;
    }
    std::filesystem::create_directories(data());
    write_private_file(data() / "profile.json",
                       std::string(R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
                                   R"("savedAt":null,"fullControlGranted":)") +
                           (full_control() ? "true" : "false") + R"(,"fullControlGrantedAt":null,"version":1})");
    before_start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(s->wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');"));
  }

  virtual HomeReach reach() const { return HomeReach::direct; }
  // The owner's answer to full control, as the profile keeps it.
  virtual bool full_control() const { return true; }
  // After the session's X server is up, before the application starts.
  virtual void before_start() {}
  std::filesystem::path data() const { return s->home() / ".zorvik-studio"; }
  std::string log() const { return read_text_file(s->home() / "app.log"); }
  // What a test that waited for an answer in vain prints: what the page shows, how far the model
  // proxy got with its script, and the application's log.
  std::string turn_report() const {
    std::string roles;
    for (const ProxiedModelRequest& request : proxy.model_requests()) roles += " " + request.role;
    return "conversation: " +
           s->run_sync("return document.getElementById('conversation')?.textContent ?? null;").dump() +
           "\nmodel requests by role:" + roles + "; scripted answers left: " + std::to_string(proxy.unanswered()) +
           ", authority checks: " + std::to_string(proxy.authority_checks()) + "\n" + log();
  }

  void type_in_composer(const std::string& text) {
    s->run_sync("document.getElementById('composer-input').value = " + nlohmann::json(text).dump() +
                "; document.getElementById('composer').requestSubmit(); return true;");
  }
  bool assistant_says(const std::string& text) {
    return s->wait_for(
        "return Array.from(document.querySelectorAll('.message.assistant'))"
        ".some(m => m.textContent === 'Quillmere' + " +
        nlohmann::json(text).dump() + ");");
  }

  std::string public_key;
};

}  // namespace zorvik::test
