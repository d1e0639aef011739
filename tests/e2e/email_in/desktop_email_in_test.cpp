// The running application reached by e-mail: the owner's Microsoft tokens in the session's Secret
// Service, the e-mail channel configured in the application's home, the loopback Graph under its
// own name (graph.microsoft.com over real TLS, through the resolver table) holding the owner's
// marked mail among strangers' mail, and the scripted model proxy. The start-up task starts the
// poller; its first cycle answers the owner on the thread through the real session engine and
// leaves everyone else's mail untouched.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/channels/email_in.h"
#include "core/microsoft/tokens.h"
#include "core/web/host_lookup.h"
#include "support/fake_microsoft.h"
#include "support/overlay_turn_test.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

constexpr const char* kDesktopEmailClientId = "5c4b3a29-1807-4f6e-9d5c-4b3a29180706";
const std::string kDesktopOwner = "ada@example.org";

class DesktopEmailIn : public OverlayTurnTest {
 protected:
  KeyringTargetTurn microsoft_tokens_turn{"microsoft-tokens"};
  FakeMicrosoft fake{kDesktopEmailClientId};
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};
  ScopedEnv client{"ZORVIK_MICROSOFT_CLIENT_ID", kDesktopEmailClientId};
  ScopedEnv short_answers{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  const std::string token = "k7mq2xpa";

  void mail(const std::string& id, const std::string& from, const std::string& subject, int at) {
    fake.add_message("Inbox", nlohmann::json{{"id", id},
                                             {"conversationId", "AAQk-" + id},
                                             {"subject", subject},
                                             {"from", {{"emailAddress", {{"address", from}}}}},
                                             {"body", {{"contentType", "text"}, {"content", "hi"}}},
                                             {"bodyPreview", "hi"},
                                             {"isRead", false},
                                             {"receivedDateTime", rfc3339_seconds_from_unix(1'700'000'000 + at)}});
  }
  void before_start() override {
    ScopedEnv app_home("HOME", s->home().string());
    ASSERT_TRUE(microsoft::forget_microsoft_account());
    auto [access, refresh] = fake.mint("Mail.ReadWrite Mail.Send");
    const std::uint64_t now = unix_now_secs();
    ASSERT_TRUE(microsoft::save_microsoft_tokens({.access_token = access,
                                                  .refresh_token = refresh,
                                                  .expires_at = now + 3600,
                                                  .account_email = kDesktopOwner,
                                                  .created_at = now,
                                                  .updated_at = now}));
    channels::EmailInConfig config;
    config.enabled = true;
    config.secretToken = token;
    config.ownerAddress = kDesktopOwner;
    config.bindingGeneration = random_hex(16);
    ASSERT_TRUE(channels::save_email_in_config(config));
    for (int i = 0; i < 3; ++i)
      mail("stranger" + std::to_string(i), "stranger" + std::to_string(i) + "@example.net",
           "@quillmere " + token + " hi", i);
    mail("owner", kDesktopOwner, "Re: lunch @quillmere " + token + " please", 10);
    // The poller's first cycle runs as the application starts.
    proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Hello Ana!")}});
  }
  void TearDown() override {
    {
      ScopedEnv app_home("HOME", s ? s->home().string() : std::string());
      (void)microsoft::forget_microsoft_account();
    }
    OverlayTurnTest::TearDown();
  }
};

TEST_F(DesktopEmailIn, TheOwnersMarkedMailIsAnsweredOnItsThreadAndNoOneElsesIsTouched) {
  ASSERT_TRUE(wait_until([&] { return fake.replies() >= 1; }, kDesktopStepSeconds)) << log();
  const auto sent = fake.folder_messages("Sent Items");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["conversationId"], "AAQk-owner");
  EXPECT_TRUE(sent[0]["body"]["content"].get<std::string>().starts_with("\xE2\x9C\x93 Hello Ana!")) << sent[0].dump();
  EXPECT_TRUE(fake.message("owner")->value("isRead", false));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fake.message("stranger" + std::to_string(i))->value("isRead", true));
  EXPECT_NE(log().find("[email-in] poller starting"), std::string::npos) << log();
  EXPECT_EQ(log().find(token), std::string::npos);
}

}  // namespace
}  // namespace zorvik::test
