// Bring-your-own provider keys in the private Secret Service, registered with a loopback HTTPS
// stand-in for the web API by the real curl: provider and key rules, the slot that refuses a
// silent replacement, the rollback of a key the service did not take, and the audit of a save.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/model/account_commands_fixture.h"
#include "core/model/byo_key.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"

namespace zorvik {
namespace {

using test::outcome_text;
using test::run_model_command;

const std::string kOpenAiKey = "sk-" + std::string(17, 'a');  // 20 characters
const std::string kAnthropicKey = "sk-ant-" + std::string(20, 'b');

Json save_args(std::string_view provider, std::string_view key) {
  return Json{{"args", Json{{"provider", provider}, {"key", key}}}};
}

std::string removed_message(std::string_view kind) {
  return "remote registration failed and the new local key was removed; retry Save when connected (" +
         std::string(kind) + ")";
}

// The two provider slots are fixed targets: these tests take turns at them, and leave both
// slots empty.
class ByoKeys : public test::AccountCredentialTest {
 protected:
  void SetUp() override {
    test::AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    slots_.emplace("byo-key-slots");
    clear_slots();
  }
  void TearDown() override {
    if (slots_) clear_slots();
    slots_.reset();
    test::AccountCredentialTest::TearDown();
  }
  static void clear_slots() {
    for (const char* p : {"openai", "anthropic"})
      ASSERT_TRUE(foundation::delete_os_credential(model::byo_credential_target(p)).has_value());
  }
  void save_account() {
    ASSERT_TRUE(foundation::save_account_credential("tenant-1", "bearer-token-0123456789").has_value());
  }
  static std::string status() { return outcome_text(run_model_command("byo_key_status")); }
  std::string audit_log() const { return test::read_text_file(home_.path() / ".zorvik-studio" / "audit.log.jsonl"); }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::optional<test::KeyringTargetTurn> slots_;
};

TEST_F(ByoKeys, ProviderAndKeyRules) {
  // No web API is configured: a key that passes every rule is stored, not registered, and removed.
  test::ScopedEnv no_api("ZORVIK_WEB_API_URL", std::nullopt);
  save_account();
  struct Case {
    const char* provider;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {" GeMini\t", kOpenAiKey, R"(unknown provider "gemini"; expected one of: openai, anthropic)"},
      {"open ai", kOpenAiKey, R"(unknown provider "open ai"; expected one of: openai, anthropic)"},
      {"openai", " \n", "key is empty"},
      {"openai", "sk-" + std::string(16, 'a'), "key is too short to be a real provider key"},
      {"openai", "sk-" + std::string(510, 'a'), "key is suspiciously long (> 512 chars)"},
      {"openai", "sk-aaaaaaaa aaaaaaaaaa", "key contains whitespace or control characters"},
      {"openai", "sk-aaaaaaaa\u0085aaaaaaaaaa", "key contains whitespace or control characters"},
      {"openai", "xx-" + std::string(17, 'a'),
       "OpenAI keys start with 'sk-' (legacy 'sess-' also accepted). Got something else."},
      {"anthropic", kOpenAiKey, "Anthropic keys start with 'sk-ant-'. Got something else."},
      // These pass every rule (a pasted line break is trimmed; 512 characters are allowed).
      {" OpenAI ", kOpenAiKey + "\n", removed_message("not_configured")},
      {"openai", "sess-" + std::string(15, 'c'), removed_message("not_configured")},
      {"openai", "sk-" + std::string(509, 'a'), removed_message("not_configured")},
      {"ANTHROPIC", kAnthropicKey, removed_message("not_configured")},
  };
  for (const auto& c : cases) {
    auto got = run_model_command("byo_key_save", save_args(c.provider, c.key));
    ASSERT_FALSE(got) << c.key;
    const bool passed = c.message.starts_with("remote");
    EXPECT_EQ(got.error()["kind"], passed ? "network" : "invalid") << c.key;
    EXPECT_EQ(got.error()["message"], c.message) << c.key;
  }
  EXPECT_EQ(status(), R"({"openai":false,"anthropic":false})");
  EXPECT_EQ(outcome_text(run_model_command("byo_key_save", Json{{"args", Json{{"provider", "openai"}}}})),
            R"("invalid args `args` for command `byo_key_save`: missing field `key`")");
}

TEST_F(ByoKeys, ASavedKeyIsRegisteredAuditedAndReported) {
  save_account();
  test::WebApiStandIn api;
  api.answer(201, R"({"ok":true})");
  auto saved = run_model_command("byo_key_save", save_args(" OpenAI ", kOpenAiKey + "\r\n"));
  ASSERT_TRUE(saved) << outcome_text(saved);
  EXPECT_TRUE(saved->is_null());
  ASSERT_EQ(api.requests().size(), 1u);
  const auto request = api.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/zorvik/byo-key");
  EXPECT_EQ(request.body, R"({"key":")" + kOpenAiKey + R"(","provider":"openai"})");
  EXPECT_EQ(request.header("authorization"), "Bearer bearer-token-0123456789");

  auto stored = foundation::read_os_credential_record("ai.zorvik.studio.byo.openai");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->user_name, "byo-key");
  EXPECT_EQ((*stored)->secret.view(), kOpenAiKey);
  EXPECT_EQ(status(), R"({"openai":true,"anthropic":false})");

  const std::string log = audit_log();
  EXPECT_NE(log.find(R"("kind":"byo_key.saved")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("summary":"user registered BYO openai key")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("details":{"provider":"openai"})"), std::string::npos) << log;
  EXPECT_EQ(log.find(kOpenAiKey), std::string::npos);

  // A slot that holds a key is never replaced silently, and nothing is sent.
  auto again = run_model_command("byo_key_save", save_args("openai", "sk-" + std::string(30, 'z')));
  EXPECT_EQ(
      outcome_text(again),
      R"({"kind":"step_up_required","message":"replacing an existing BYO key requires exact-action broker step-up"})");
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_EQ((*foundation::read_os_credential_record("ai.zorvik.studio.byo.openai"))->secret.view(), kOpenAiKey);
}

// A key the service refuses is not saved: it is removed again and nothing is audited.
TEST_F(ByoKeys, ARefusedRegistrationRemovesTheLocalKey) {
  save_account();
  test::WebApiStandIn api;
  api.answer(422, R"({"error":"key rejected by provider"})");
  EXPECT_EQ(outcome_text(run_model_command("byo_key_save", save_args("anthropic", kAnthropicKey))),
            R"({"kind":"network","message":")" + removed_message("upstream") + R"("})");
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(status(), R"({"openai":false,"anthropic":false})");
  auto stored = foundation::read_os_credential_record("ai.zorvik.studio.byo.anthropic");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(audit_log().find("byo_key.saved"), std::string::npos);
}

TEST_F(ByoKeys, WithoutAnAccountTheKeyIsRemovedAndNothingSent) {
  test::WebApiStandIn api;
  EXPECT_EQ(outcome_text(run_model_command("byo_key_save", save_args("openai", kOpenAiKey))),
            R"({"kind":"network","message":")" + removed_message("network") + R"("})");
  EXPECT_EQ(api.connections(), 0);
  EXPECT_EQ(status(), R"({"openai":false,"anthropic":false})");
}

// A slot whose stored key is only white space counts as empty and is written over.
TEST_F(ByoKeys, ABlankSlotIsOverwritten) {
  save_account();
  test::WebApiStandIn api;
  ASSERT_TRUE(foundation::write_os_credential("ai.zorvik.studio.byo.anthropic", "byo-key", " \t", true));
  EXPECT_EQ(status(), R"({"openai":false,"anthropic":false})");
  ASSERT_TRUE(run_model_command("byo_key_save", save_args("anthropic", kAnthropicKey)).has_value());
  EXPECT_EQ(status(), R"({"openai":false,"anthropic":true})");
  EXPECT_EQ(
      outcome_text(run_model_command("byo_key_save", save_args("anthropic", kAnthropicKey))),
      R"({"kind":"step_up_required","message":"replacing an existing BYO key requires exact-action broker step-up"})");
}

TEST_F(ByoKeys, ReadingAnEmptySlotSaysNotFound) {
  auto read = model::read_byo_credential("ai.zorvik.studio.byo.openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (Error{"os_credential_failed", "not found"}));
}

// The save's lock covers its check and write, not the registration that waits on the network:
// while one provider's registration hangs, a save of the other provider is answered at once.
TEST_F(ByoKeys, ASlowRegistrationHoldsNoOtherSaveBack) {
  using namespace std::chrono_literals;
  save_account();
  ASSERT_TRUE(
      foundation::write_os_credential(model::byo_credential_target("anthropic"), "byo-key", kAnthropicKey, true));
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::LoopbackTlsServer api([&](test::ServerExchange& exchange) {
    arrived.set_value();
    released.wait_for(15s);
    exchange.send_whole(201, "application/json", R"({"ok":true})");
  });
  test::TrustedCa trust(api.ca_pem());
  test::ScopedEnv address("ZORVIK_WEB_API_URL", api.url(""));

  auto slow = std::async(std::launch::async,
                         [&] { return run_model_command("byo_key_save", save_args("openai", kOpenAiKey)); });
  ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
  // The anthropic slot is taken, so this save needs no network: only the lock could delay it.
  auto other = std::async(std::launch::async,
                          [&] { return run_model_command("byo_key_save", save_args("anthropic", kAnthropicKey)); });
  const bool other_done = other.wait_for(8s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(other_done) << "the second save waited for the first one's registration";
  EXPECT_EQ(
      outcome_text(other.get()),
      R"({"kind":"step_up_required","message":"replacing an existing BYO key requires exact-action broker step-up"})");
  const auto first = slow.get();
  EXPECT_TRUE(first.has_value()) << outcome_text(first);
  EXPECT_EQ(status(), R"({"openai":true,"anthropic":true})");
}

// A registration that fails takes back only the key its own save wrote.
TEST_F(ByoKeys, ARollbackLeavesAKeyWrittenMeanwhile) {
  save_account();
  const std::string target = model::byo_credential_target("openai");
  const std::string other = "sk-" + std::string(25, 'q');
  test::LoopbackTlsServer api([&](test::ServerExchange& exchange) {
    // While this registration is under way, the slot is emptied and filled with another key.
    EXPECT_TRUE(foundation::delete_os_credential(target).has_value());
    EXPECT_TRUE(foundation::write_os_credential(target, "byo-key", other, true).has_value());
    exchange.send_whole(422, "application/json", R"({"error":"key rejected by provider"})");
  });
  test::TrustedCa trust(api.ca_pem());
  test::ScopedEnv address("ZORVIK_WEB_API_URL", api.url(""));
  EXPECT_EQ(outcome_text(run_model_command("byo_key_save", save_args("openai", kOpenAiKey))),
            R"({"kind":"network","message":")" + removed_message("upstream") + R"("})");
  auto stored = foundation::read_os_credential_record(target);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->secret.view(), other);
}

}  // namespace
}  // namespace zorvik
