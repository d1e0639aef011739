// The overlay's line for earlier actions whose outcome nobody knows: an execution left
// indeterminate in the ledger shows as a line, and the owner's answer there becomes its receipt
// and takes the line away.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/ledger_fixture.h"
#include "support/desktop_session.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Seeds one ledger entry under the session's own home, then starts the application on that home
// and settles the entry through the overlay page. The fixture saves an account credential, creates
// the device identity and derives the account key that the seeded call carries. The test writes
// through the ledger code in its own process, drives the page by script and finally reads the
// stored outcome with SQL.
constexpr std::string_view kReconcileTenant = "tenant-5c1e";

class DesktopReconcile : public AccountCredentialTest {
 protected:
  std::unique_ptr<DesktopSession> s;
  foundation::SessionDigestKey account_key{};

  void SetUp() override {
    AccountCredentialTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the steps below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential(kReconcileTenant, "bearer-token-0123456789abcdef"));
    s = std::make_unique<DesktopSession>();
    ScopedEnv home("HOME", s->home().string());
    ASSERT_TRUE(foundation::ensure_device_identity().has_value());
    auto loaded = foundation::load_device_identity_if_present();
    ASSERT_TRUE(loaded && *loaded);
    // The key depends on both the device seed and the tenant, so the identity must exist first and
    // the tenant must match the saved credential.
    account_key = foundation::ledger_privacy_hmac((*loaded)->key_pair.seed, kReconcileTenant);
    // A finished onboarding, so that the overlay is the first window.
    fs::create_directories(s->home() / ".zorvik-studio");
    write_private_file(s->home() / ".zorvik-studio" / "profile.json",
                       R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
                       R"("savedAt":null,"fullControlGranted":true,"fullControlGrantedAt":null,"version":1})");
  }

  std::string log() const { return read_text_file(s->home() / "app.log"); }
};

TEST_F(DesktopReconcile, TheOwnerSettlesAnUnknownOutcomeFromTheOverlay) {
  std::string execution_id;
  fs::path ledger_file;
  {
    // A material call of this account that ended without its outcome, as a crash leaves it.
    ScopedEnv home("HOME", s->home().string());
    // The handle lives only in this block, so it is gone before the application starts; the id and
    // path needed later are copied out.
    auto ledger = ledger::open_local_tool_ledger();
    ASSERT_TRUE(ledger) << ledger.error().message;
    TestCall call = make_call(*ledger, "crashed", "files.deletePermanent");
    call.context.session_digest_key = account_key;
    const std::uint64_t now = now_unix_ms();
    ASSERT_TRUE(broker::reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now));
    ASSERT_TRUE(close_call(call, ledger::LocalToolAuditOutcome::indeterminate, now + 1));
    // The binding digest serves as the execution id, which both the page's data attribute and the
    // final query are matched against.
    execution_id = call.digests.binding;
    ledger_file = ledger->path;
  }
  ASSERT_TRUE(s->start({}));
  ASSERT_TRUE(s->wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');"));

  // A bare expression without return or semicolon, so that each script below can append its own
  // part, such as "[0].textContent" or ".length === 1".
  const std::string line = "document.querySelectorAll('#reconcile-list .reconcile-line')";
  ASSERT_TRUE(s->wait_for("return " + line +
                          ".length === 1 && document.getElementById('reconcile')"
                          ".classList.contains('shown');"))
      << log();
  const std::string shown = s->run_sync("return " + line + "[0].textContent;").get<std::string>();
  EXPECT_NE(shown.find("files.deletePermanent"), std::string::npos) << shown;
  EXPECT_EQ(s->run_sync("return " + line + "[0].dataset.executionId;"), execution_id);

  s->run_sync(line + "[0].querySelector('button.failed').click(); return true;");
  ASSERT_TRUE(s->wait_for("return " + line +
                          ".length === 0 && !document.getElementById('reconcile')"
                          ".classList.contains('shown');"))
      << s->run_sync("return document.getElementById('reconcile').textContent;") << "\n"
      << log();
  // The command line tool ends each row with a newline, so "failed\n" also proves that exactly one
  // row matched: none would give empty text.
  EXPECT_EQ(
      sqlite3_cli(ledger_file, "SELECT terminal_outcome FROM executions WHERE execution_id = '" + execution_id + "';"),
      "failed\n");
}

}  // namespace
}  // namespace zorvik::test
