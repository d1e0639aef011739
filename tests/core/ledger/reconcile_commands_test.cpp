// The owner's way out of a material call whose outcome nobody knows: the front-end commands
// list the executions left indeterminate and record the owner's word as their receipt, sealed
// under this device's saved account, after which the blocked tool runs again.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/abandoned_executions.h"
#include "core/ledger/commands.h"
#include "core/ledger/ledger_fixture.h"
#include "support/command_rows.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

using Outcome = ledger::LocalToolAuditOutcome;
// SetUp derives the sealing key from this name and the first test saves its account under it. The
// two must agree, or the stored record fails verification, as the second test shows with another
// name.
constexpr std::string_view kTenant = "tenant-reconcile";

foundation::CommandOutcome run_ledger_command(std::string_view name, const Json& args = Json::object()) {
  return test::call_command_row(ledger::kCommandRows, name, args);
}

// A result and an error are both JSON, so one text comparison serves for either; a plain string
// keeps its quotes and escapes.
std::string text_of(const foundation::CommandOutcome& outcome) {
  return json_text(outcome ? *outcome : outcome.error());
}

Json resolve_args(const std::string& id, std::string_view outcome) {
  return Json{{"executionId", id}, {"outcome", outcome}};
}

class ReconcileCommands : public AccountCredentialTest {
 protected:
  // The folder comes before the variable that names it because members are made in the order they
  // are declared. Both are in place before SetUp runs, so the ledger opened there lies under the
  // temporary home.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ledger::LocalToolLedger ledger;
  foundation::SessionDigestKey account_key{};

  void SetUp() override {
    AccountCredentialTest::SetUp();
    // A skip or a fatal failure in the base class leaves only that function, so it must be asked
    // for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto identity = foundation::ensure_device_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    // The account key is derived from the stored seed. The outer value tells of a failed load, the
    // inner one of an absent identity, and both must hold before the seed is used.
    auto loaded = foundation::load_device_identity_if_present();
    ASSERT_TRUE(loaded && *loaded);
    account_key = foundation::ledger_privacy_hmac((*loaded)->key_pair.seed, kTenant);
    auto opened = ledger::open_local_tool_ledger();
    ASSERT_TRUE(opened) << opened.error().message;
    ledger = *opened;
  }

  // A material call of this account whose run ended without anyone knowing what it did.
  TestCall indeterminate_call(const std::string& seed, std::uint64_t now) {
    TestCall call = make_call(ledger, seed, "mcp.call");
    // Set before the reservation, so that intent and receipt are both sealed under the account's
    // key and not the one the call came with.
    call.context.session_digest_key = account_key;
    EXPECT_TRUE(broker::reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now));
    EXPECT_TRUE(close_call(call, Outcome::indeterminate, now + 1));
    return call;
  }
  static Result<void> reserve(const TestCall& call, std::uint64_t now) {
    return broker::reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now);
  }
};

TEST_F(ReconcileCommands, TheOwnersWordUnblocksTheTool) {
  ASSERT_TRUE(foundation::save_account_credential(kTenant, "bearer-token-0123456789abcdef"));
  const std::uint64_t now = now_unix_ms();
  const TestCall left = indeterminate_call("left", now);
  // A different call of the same tool under the same account: it repeats nothing of the first, so
  // what refuses it is the unsettled outcome alone.
  TestCall next = make_call(ledger, "next", "mcp.call");
  next.context.session_digest_key = account_key;
  ASSERT_EQ(reserve(next, now + 2).error().code, "material_reconciliation_required");

  const auto listed = run_ledger_command("material_reconcile_list");
  ASSERT_TRUE(listed) << text_of(listed);
  ASSERT_EQ(listed->size(), 1u) << text_of(listed);
  EXPECT_EQ((*listed)[0]["executionId"], left.digests.binding);
  EXPECT_EQ((*listed)[0]["toolName"], "mcp.call");
  EXPECT_EQ((*listed)[0]["closedAtMs"], now + 1);

  EXPECT_EQ(
      text_of(run_ledger_command("material_reconcile_resolve", resolve_args(left.digests.binding, "maybe"))),
      R"("invalid args `outcome` for command `material_reconcile_resolve`: expected \"completed\" or \"failed\"")");
  const auto resolved =
      run_ledger_command("material_reconcile_resolve", resolve_args(left.digests.binding, "completed"));
  ASSERT_TRUE(resolved) << text_of(resolved);
  EXPECT_TRUE(resolved->is_null());

  // The receipt is the owner's, in the ledger; the line is gone and the tool runs again.
  EXPECT_EQ(sqlite3_cli(ledger.path,
                        "SELECT terminal_outcome, json_extract(record_json, '$.summaryCode') FROM "
                        "executions JOIN audit_events ON event_id = terminal_event_id WHERE "
                        "executions.execution_id = '" +
                            left.digests.binding + "';"),
            "completed|owner_resolved_outcome\n");
  EXPECT_EQ(text_of(run_ledger_command("material_reconcile_list")), "[]");
  // The very call refused above is accepted now, since its refusal left no execution behind that
  // would make it a replay.
  EXPECT_TRUE(reserve(next, now + 3));
  EXPECT_EQ(text_of(run_ledger_command("material_reconcile_resolve", resolve_args(left.digests.binding, "failed"))),
            R"({"kind":"already_exists","message":"execution is not indeterminate"})");
}

// Only what this account sealed can be settled with its key, and nothing without an account.
TEST_F(ReconcileCommands, ForeignOrUnsealableExecutionsAreRefused) {
  const std::uint64_t now = now_unix_ms();
  // The fixture seals this call with a key it derived itself, so the execution exists although no
  // account is saved yet.
  const TestCall left = indeterminate_call("left", now);
  EXPECT_EQ(
      text_of(run_ledger_command("material_reconcile_resolve", resolve_args(left.digests.binding, "failed"))),
      R"({"kind":"authority_unavailable","message":"no account is saved on this device, so the receipt cannot be sealed"})");

  // The same device seed with another account name gives another key, under which the stored
  // record does not verify.
  ASSERT_TRUE(foundation::save_account_credential("another-tenant", "bearer-token-0123456789abcdef"));
  EXPECT_EQ(
      run_ledger_command("material_reconcile_resolve", resolve_args(left.digests.binding, "failed")).error()["kind"],
      "audit_integrity_failed");
  // The id is checked for its form too: this one is no digest and gets an error of its own, not
  // the one for a failed seal.
  EXPECT_EQ(
      run_ledger_command("material_reconcile_resolve", resolve_args("not-an-execution", "failed")).error()["kind"],
      "ledger_invalid_key");
  // Still listed, still blocking.
  EXPECT_EQ(run_ledger_command("material_reconcile_list")->size(), 1u);
}

}  // namespace
}  // namespace zorvik::test
