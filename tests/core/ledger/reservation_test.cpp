// Reserving executions with an injected clock: replay, in-doubt and indeterminate answers,
// nonce claims, the clock's high-water mark, the unresolved limits (32 per authority, 256 in
// all), the rolling rate, reconciliation of material tools, request-use budgets, claim checks,
// pruning after 30 days, and that a refused reservation changes no table at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/reservation.h"
#include "core/ledger/terminal_receipts.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;
using namespace zorvik::broker;
using Outcome = LocalToolAuditOutcome;

constexpr std::uint64_t T0 = 1700000000000;
constexpr std::uint64_t kDay = 86400000;

// The result is turned round: nothing means the call was reserved, a value is the refusal. Tests
// can then compare the whole error where the message matters, or only its code through code_of.
std::optional<Error> reserve(const TestCall& call, std::uint64_t now) {
  auto r = reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now);
  if (r) return std::nullopt;
  return r.error();
}

std::string code_of(const std::optional<Error>& e) { return e ? e->code : "reserved"; }

class ReservationTest : public LedgerTest {
 protected:
  LocalToolLedger ledger = open_ledger();

  std::string query(const std::string& sql) { return sqlite3_cli(ledger_path(), sql); }
  // Gives the refusals as outcome:code pairs in the order they were recorded. The rows are sorted
  // in the inner query, before they are joined, and rowid settles the order of refusals at the
  // same millisecond.
  std::string rejected_codes() {
    return query(
        "SELECT group_concat(outcome || ':' || json_extract(record_json, '$.summaryCode'), ',') FROM"
        " (SELECT * FROM audit_events WHERE outcome = 'rejected' ORDER BY occurred_at_ms, rowid);");
  }
};

TEST_F(ReservationTest, SecondReservationOfOneCallIsInDoubtThenReplayThenOutcomeUnknown) {
  const TestCall call = make_call(ledger, "a");
  EXPECT_EQ(code_of(reserve(call, T0)), "reserved");
  EXPECT_EQ(query("SELECT tool_name, governance_class, created_at_ms, terminal_event_id IS NULL FROM executions;"),
            "time.now|read|1700000000000|1\n");
  EXPECT_EQ(query("SELECT kind FROM claims ORDER BY kind;"), "nonce\nsequence\n");

  // What a repeated call is told depends on the receipt: none yet means in doubt, completed means
  // replay, indeterminate means the outcome is unknown.
  auto in_doubt = reserve(call, T0 + 1);
  ASSERT_TRUE(in_doubt);
  EXPECT_EQ(*in_doubt, (Error{"execution_in_doubt", "local tool intent exists without a terminal receipt"}));

  ASSERT_TRUE(close_call(call, Outcome::completed, T0 + 2));
  auto replay = reserve(call, T0 + 3);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, (Error{"replay_detected", "local tool invocation already has a terminal receipt"}));

  // A new call is needed because the first has its receipt already. This tool's class is read, so
  // the word material in the answer comes from the indeterminate receipt and not from the class.
  const TestCall unknown = make_call(ledger, "b");
  ASSERT_EQ(code_of(reserve(unknown, T0 + 4)), "reserved");
  ASSERT_TRUE(close_call(unknown, Outcome::indeterminate, T0 + 5));
  auto again = reserve(unknown, T0 + 6);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Error{"material_outcome_unknown",
                           "the prior material action remains indeterminate and requires reconciliation"}));
  // Every refusal is recorded under its code.
  EXPECT_EQ(rejected_codes(),
            "rejected:execution_in_doubt,rejected:replay_detected,rejected:material_outcome_unknown\n");
}

TEST_F(ReservationTest, RepeatedNonceIsCaughtWhateverTheSequence) {
  const TestCall first = make_call(ledger, "first");
  ASSERT_EQ(code_of(reserve(first, T0)), "reserved");
  TestCall copy = make_call(ledger, "copy");
  // Session and nonce are taken from the first call while the digests stay the copy's own, so the
  // execution id differs and only the nonce claim can match. Sequence 9 keeps the sequence claim
  // apart from the first call's 1.
  copy.invocation.broker_session_id = first.invocation.broker_session_id;
  copy.invocation.nonce = first.invocation.nonce;
  copy.invocation.sequence = 9;
  EXPECT_EQ(code_of(reserve(copy, T0 + 1)), "execution_in_doubt");
  EXPECT_EQ(query("SELECT count(*) FROM executions;"), "1\n");
}

TEST_F(ReservationTest, AlteredReceiptFailsIntegrityAndIsNotRecorded) {
  const TestCall call = make_call(ledger, "a");
  ASSERT_EQ(code_of(reserve(call, T0)), "reserved");
  ASSERT_TRUE(close_call(call, Outcome::completed, T0 + 1));
  // The record's text changes from sequence 1 to 2 while its seal stays as it was, so the receipt
  // no longer verifies. The intent is left alone, which puts the fault in the receipt.
  query(
      "UPDATE audit_events SET record_json = replace(record_json, '\"sequence\":1', '\"sequence\":2')"
      " WHERE outcome = 'completed';");
  auto refused = reserve(call, T0 + 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Error{"audit_integrity_failed", "durable local tool receipt failed integrity verification"}));
  // Unlike a replay or an in-doubt call, this refusal adds no rejected event.
  EXPECT_EQ(query("SELECT count(*) FROM audit_events WHERE outcome = 'rejected';"), "0\n");
}

TEST_F(ReservationTest, ClockMayStepBackFiveMinutesAndTheMarkNeverFalls) {
  ASSERT_EQ(code_of(reserve(make_call(ledger, "a"), T0)), "reserved");
  // Five minutes are 300000 ms and the bound itself is allowed. The call is accepted, yet the mark
  // stays at T0, so the next one at T0 - 300001 is measured from T0 and refused, though it is only
  // 1 ms earlier than this one.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "b"), T0 - 300000)), "reserved");
  EXPECT_EQ(query("SELECT value_integer FROM ledger_meta WHERE key = 'clock_high_water_ms';"), "1700000000000\n");
  auto refused = reserve(make_call(ledger, "c"), T0 - 300001);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Error{"clock_untrusted", "local tool execution is blocked until system time is trustworthy"}));
  EXPECT_EQ(code_of(reserve(make_call(ledger, "d"), T0 + 5)), "reserved");
  EXPECT_EQ(query("SELECT value_integer FROM ledger_meta WHERE key = 'clock_high_water_ms';"), "1700000000005\n");
}

TEST_F(ReservationTest, UnresolvedLimitsAre32PerAuthorityAnd256InAll) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(code_of(reserve(make_call(ledger, "a" + std::to_string(i), "time.now", "A"), T0)), "reserved");
  }
  auto refused = reserve(make_call(ledger, "a32", "time.now", "A"), T0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Error{"execution_backlog_full", "too many local tool executions require terminal receipts"}));
  // Seven more authorities fill the ledger to 256.
  for (int p = 1; p < 8; ++p) {
    for (int i = 0; i < 32; ++i) {
      const std::string principal = "P" + std::to_string(p);
      ASSERT_EQ(code_of(reserve(make_call(ledger, principal + "-" + std::to_string(i), "time.now", principal), T0)),
                "reserved");
    }
  }
  // This authority has nothing open, so only the limit over all can refuse it; the code is the
  // same as for an authority's own limit.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "fresh", "time.now", "fresh"), T0)), "execution_backlog_full");
  EXPECT_EQ(query("SELECT count(*) FROM executions;"), "256\n");
  // A terminal receipt frees a place.
  ASSERT_TRUE(close_call(make_call(ledger, "P3-0", "time.now", "P3"), Outcome::failed, T0 + 1));
  // Building P3-0 again from its seed named the execution already open, and its receipt brought
  // the count to 255. A failed outcome counts as resolved, and the fresh call refused before left
  // no claim that would stand in its way.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "fresh", "time.now", "fresh"), T0 + 2)), "reserved");
}

TEST_F(ReservationTest, RollingRateCountsExecutionsOfOneToolPerAuthority) {
  // files.read: 180 per 60000 ms in the catalogue.
  for (int i = 0; i < 180; ++i) {
    const TestCall call = make_call(ledger, "r" + std::to_string(i), "files.read");
    ASSERT_EQ(code_of(reserve(call, T0 + i)), "reserved");
    // Each call is closed at once, or the limit of 32 unresolved would refuse the 33rd long before
    // the rate is reached.
    ASSERT_TRUE(close_call(call, Outcome::completed, T0 + i));
  }
  // The window is 60000 ms long and the 180 calls were made from T0 to T0 + 179, so at T0 + 59999
  // all of them still count.
  auto refused = reserve(make_call(ledger, "r180", "files.read"), T0 + 59999);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Error{"rate_limited", "local tool rolling rate limit reached"}));
  // Other tools and other authorities have their own counts; refused calls use nothing up.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "other-tool", "files.list"), T0 + 59999)), "reserved");
  EXPECT_EQ(code_of(reserve(make_call(ledger, "other-owner", "files.read", "B"), T0 + 59999)), "reserved");
  // Once the first call has left the window, one more fits.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "r181", "files.read"), T0 + 60001)), "reserved");
  // At T0 + 60001 the window reaches back to T0 + 1, and a call made exactly there still counts:
  // 179 old ones and r181 make 180 again, so this one is refused.
  EXPECT_EQ(code_of(reserve(make_call(ledger, "r182", "files.read"), T0 + 60001)), "rate_limited");
}

TEST_F(ReservationTest, MaterialToolWaitsForReconciliationAndItsDailyRate) {
  // Once per day per authority, and never while an earlier run is unresolved.
  const auto call = [&](const std::string& seed) { return make_call(ledger, seed, "security.rotateDeviceIdentity"); };
  ASSERT_EQ(code_of(reserve(call("1"), T0)), "reserved");
  // Two days later the daily rate no longer stands in the way, so the missing receipt alone blocks
  // this call.
  auto blocked = reserve(call("2"), T0 + 2 * kDay);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked,
            (Error{"material_reconciliation_required", "an earlier material action requires reconciliation"}));
  ASSERT_TRUE(close_call(call("1"), Outcome::completed, T0 + 10));
  // The run is settled, but it was admitted at T0 and fills the day's rate of one. The refusal at
  // T0 + 2 days did not move the clock's mark; otherwise this call, almost two days behind it,
  // would be clock_untrusted.
  EXPECT_EQ(code_of(reserve(call("3"), T0 + 20)), "rate_limited");
  EXPECT_EQ(code_of(reserve(call("4"), T0 + kDay + 1)), "reserved");
  ASSERT_TRUE(close_call(call("4"), Outcome::indeterminate, T0 + kDay + 2));
  // Indeterminate counts like unresolved for a tool that needs reconciliation.
  EXPECT_EQ(code_of(reserve(call("5"), T0 + 5 * kDay)), "material_reconciliation_required");
  EXPECT_EQ(code_of(reserve(make_call(ledger, "6", "security.rotateDeviceIdentity", "other"), T0 + 5 * kDay)),
            "reserved");
}

TEST_F(ReservationTest, LegacyUnresolvedMaterialRowBlocksThatToolForEveryone) {
  // The row is written past the ledger, with no receipt and with an authority that is none of the
  // calls'. A row without the legacy mark would block only its own authority; legacy_identity = 1
  // makes it count against a stranger too.
  query(
      "INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, authority_sha256,"
      " admission_authority_sha256, tool_name, governance_class, created_at_ms, legacy_identity) VALUES ('" +
      sha256_hex_text("legacy") + "', 'i', 'e', 'a', 'a', 'mcp.call', 'material', 1, 1);");
  auto refused = reserve(make_call(ledger, "m", "mcp.call", "anyone"), T0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "material_reconciliation_required");
  EXPECT_EQ(code_of(reserve(make_call(ledger, "t", "time.now"), T0)), "reserved");
}

TEST_F(ReservationTest, RequestUseBudgetIsSharedByTheGrantLineage) {
  const auto jobs_create = [&](const std::string& seed, const std::string& grant_id) {
    TestCall call = make_call(ledger, seed, "jobs.create");
    call.context.request_grant =
        RequestGrantFacts{grant_id, "root-grant", "desktop_composer", {"routine.local"}, {}, T0 + kDay, 3};
    return call;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(code_of(reserve(jobs_create("j" + std::to_string(i), "grant-" + std::to_string(i)), T0)), "reserved");
  }
  // Three different grant ids under one root give one budget digest, so their uses are counted
  // together against the limit of 3.
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT budget_sha256), max(budget_limit) FROM claims"
                  " WHERE kind = 'request_grant_use';"),
            "3|1|3\n");
  // The fourth use is refused with the broker's general answer, which does not tell the cause; the
  // ledger is therefore asked directly below.
  auto refused = reserve(jobs_create("j3", "grant-3"), T0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Error{"audit_unavailable", "durable authorization reservation failed"}));
  // The ledger's own answer names the budget.
  const TestCall call = jobs_create("j4", "grant-4");
  DispatchStep step{Outcome::intent_persisted, T0, std::nullopt, std::nullopt, "dispatch_authorized"};
  // Claims, intent and policy come from the broker's own builders; calling the ledger with them
  // returns its error unchanged.
  auto raw = reserve_local_tool_execution(
      ledger, build_dispatch_claims(call.context, call.invocation, call.digests, T0),
      build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step),
      admission_policy_of(call.tool));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(),
            (Error{"request_use_limit_exhausted", "request grant lineage has exhausted its aggregate use budget"}));
}

TEST_F(ReservationTest, ClaimsAreCheckedBeforeAnythingIsOpened) {
  const TestCall call = make_call(ledger, "a");
  DispatchStep step{Outcome::intent_persisted, T0, std::nullopt, std::nullopt, "dispatch_authorized"};
  const LocalToolAuditRecord intent =
      build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step);
  // Claims that are valid as they stand; each case below copies them and spoils one point, so the
  // message belongs to that change.
  const auto good = build_dispatch_claims(call.context, call.invocation, call.digests, T0);
  struct Case {
    std::function<void(std::vector<LocalToolClaim>&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.clear(); }, "reservation requires claims and an intent receipt"},
      {[](auto& c) { c[0].budget_sha256 = std::string(64, 'b'); },
       "claim aggregate budget fields must be provided together"},
      {[](auto& c) {
         // Both budget fields are given here, which passes the check before; what is wrong is that
         // this claim is not of the request-use kind.
         c[0].budget_sha256 = std::string(64, 'b');
         c[0].budget_limit = 1;
       },
       "only request-use claims may carry a positive aggregate budget"},
      {[](auto& c) {
         c[0].kind = ClaimKind::request_grant_use;
         c[0].budget_sha256 = std::string(64, 'b');
         c[0].budget_limit = 0;
       },
       "only request-use claims may carry a positive aggregate budget"},
      {[](auto& c) { c[1].retain_until_ms = c[1].created_at_ms; }, "invalid replay claim"},
      {[](auto& c) { c[1].version = 2; }, "invalid replay claim"},
      {[](auto& c) { c[1].execution_id = std::string(64, 'c'); }, "claim and intent scope differ"},
  };
  for (const Case& c : cases) {
    auto claims = good;
    c.change(claims);
    auto r = reserve_local_tool_execution(ledger, claims, intent, kOpenPolicy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"ledger_invalid_record", c.message}));
  }
  auto bad_key = good;
  bad_key[0].claim_sha256 = "short";
  EXPECT_EQ(reserve_local_tool_execution(ledger, bad_key, intent, kOpenPolicy).error().code, "ledger_invalid_key");
  LocalToolAuditRecord attempted = intent;
  attempted.outcome = Outcome::attempted;
  // The seal is computed again after the outcome changes; with the old one the record could be
  // refused for its seal instead of for not being an intent.
  attempted.integrity_sha256 = audit_record_integrity(call.context.session_digest_key, attempted).value();
  EXPECT_EQ(reserve_local_tool_execution(ledger, good, attempted, kOpenPolicy).error().message,
            "reservation requires claims and an intent receipt");
  EXPECT_EQ(reserve_local_tool_execution(ledger, good, intent, AdmissionPolicy{0, 0, 0, 5}).error(),
            (Error{"ledger_invalid_record", "invalid local tool admission policy"}));
  EXPECT_EQ(query("SELECT count(*) FROM executions;"), "0\n");
}

TEST_F(ReservationTest, FinishedExecutionsArePrunedAfterThirtyDays) {
  const TestCall done = make_call(ledger, "done");
  const TestCall unknown = make_call(ledger, "unknown");
  const TestCall late_event = make_call(ledger, "late");
  for (const TestCall* c : {&done, &unknown, &late_event}) ASSERT_EQ(code_of(reserve(*c, T0)), "reserved");
  ASSERT_TRUE(close_call(done, Outcome::completed, T0));
  ASSERT_TRUE(close_call(unknown, Outcome::indeterminate, T0));
  ASSERT_TRUE(close_call(late_event, Outcome::failed, T0));
  // A later event of the same execution (a refused replay) keeps it.
  ASSERT_EQ(code_of(reserve(late_event, T0 + 29 * kDay)), "replay_detected");
  // A refused call of its own, which never had an execution row.
  const TestCall refused = make_call(ledger, "refused");
  ASSERT_TRUE(append_rejected_dispatch_audit(refused.context, refused.invocation, &refused.tool, refused.digests, T0,
                                             "capability_denied"));
  // One millisecond past the retention of 30 days counted from T0. The reservation made at this
  // time does the pruning.
  const std::uint64_t now = T0 + 30 * kDay + 1;
  ASSERT_EQ(code_of(reserve(make_call(ledger, "trigger"), now)), "reserved");
  const std::string remaining = query(
      "SELECT substr(tool_name, 1, 4), terminal_outcome FROM executions ORDER BY created_at_ms, terminal_outcome;");
  // The late call stays for its event at day 29, the indeterminate one because its outcome is
  // still open, and the last row is the trigger, which has no outcome yet. Rows of equal creation
  // time are sorted by outcome.
  EXPECT_EQ(remaining, "time|failed\ntime|indeterminate\ntime|\n");
  EXPECT_EQ(query("SELECT count(*) FROM claims WHERE execution_id = '" + done.digests.binding + "';"), "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM audit_events WHERE execution_id IN ('" + done.digests.binding + "', '" +
                  refused.digests.binding + "');"),
            "0\n");
}

// Pruning runs at most once a minute of ledger time: an execution that passes its retention
// just after a prune stays until the next minute's first reservation.
TEST_F(ReservationTest, PruningRunsOnceAMinuteOfLedgerTime) {
  const TestCall first = make_call(ledger, "first");
  const TestCall second = make_call(ledger, "second");
  ASSERT_EQ(code_of(reserve(first, T0)), "reserved");
  ASSERT_TRUE(close_call(first, Outcome::completed, T0));
  ASSERT_EQ(code_of(reserve(second, T0 + 1)), "reserved");
  ASSERT_TRUE(close_call(second, Outcome::completed, T0 + 1));
  const auto kept = [&](const TestCall& c) {
    return query("SELECT count(*) FROM executions WHERE execution_id = '" + c.digests.binding + "';") == "1\n";
  };
  // At this moment the first call is 30 days and 1 ms old and goes; the second is exactly 30 days
  // old and stays, since the retention must be exceeded.
  const std::uint64_t prune = T0 + 30 * kDay + 1;
  ASSERT_EQ(code_of(reserve(make_call(ledger, "a"), prune)), "reserved");
  EXPECT_FALSE(kept(first));
  EXPECT_TRUE(kept(second));
  // Past its retention one millisecond later, but within the minute: kept.
  ASSERT_EQ(code_of(reserve(make_call(ledger, "b"), prune + 1)), "reserved");
  EXPECT_TRUE(kept(second));
  ASSERT_EQ(code_of(reserve(make_call(ledger, "c"), prune + 60'000)), "reserved");
  EXPECT_FALSE(kept(second));
}

// Notes each statement that stepped through a whole table since it last ran, by its text.
int note_whole_table_reads(unsigned type, void* context, void* statement, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  // The last argument resets the counter, so that a statement run again is judged by its new run
  // alone. sqlite owns the statement's text, so it is copied into the list.
  if (type == SQLITE_TRACE_PROFILE && sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1) > 0) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(sqlite3_sql(stmt));
  }
  return 0;
}

// Watches the statements of the ledger's kept connection, which the next operations take up,
// until it goes out of scope.
class WholeTableReads {
 public:
  // sqlite holds the address of statements_ while the watch is on. The destructor's body turns it
  // off before the members are destroyed, and the object must not be copied or moved meanwhile;
  // the ledger must outlive it too.
  explicit WholeTableReads(const LocalToolLedger& ledger) : ledger_(ledger) { watch(true); }
  ~WholeTableReads() { watch(false); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  // A function of its own because ASSERT_TRUE returns from a void function and cannot be used in a
  // constructor or destructor.
  void watch(bool on) {
    auto connection = open_ledger_connection(ledger_.path);
    ASSERT_TRUE(connection.has_value());
    // The trace is set on the handle and remains when this connection object goes; a mask of 0
    // with no callback ends it.
    sqlite3_trace_v2(connection->db().handle(), on ? SQLITE_TRACE_PROFILE : 0, on ? note_whole_table_reads : nullptr,
                     on ? &statements_ : nullptr);
  }
  const LocalToolLedger& ledger_;
  std::vector<std::string> statements_;
};

// A call's statements, and those of the prune it runs, find their rows through indexes: none
// reads a whole table (the foreign-key check of each deleted execution counts with its delete).
TEST_F(ReservationTest, NoStatementOfACallOrItsPruneReadsAWholeTable) {
  for (int i = 0; i < 3; ++i) {
    const TestCall old = make_call(ledger, "old" + std::to_string(i));
    ASSERT_EQ(code_of(reserve(old, T0 + i)), "reserved");
    ASSERT_TRUE(close_call(old, Outcome::completed, T0 + i));
  }
  ASSERT_EQ(code_of(reserve(make_call(ledger, "open"), T0 + 10)), "reserved");
  const TestCall material = make_call(ledger, "material", "security.rotateDeviceIdentity");  // its open counts too
  const std::uint64_t now = T0 + 30 * kDay + 100;  // past the old calls' retention
  const TestCall call = make_call(ledger, "now");
  WholeTableReads reads(ledger);
  ASSERT_EQ(code_of(reserve(call, now)), "reserved");
  ASSERT_TRUE(close_call(call, Outcome::completed, now + 1));
  ASSERT_EQ(code_of(reserve(material, now + 2)), "reserved");
  // Left are open, now and material. The sqlite3 program reads on a connection of its own, so this
  // count's scan of the table is not noted.
  EXPECT_EQ(query("SELECT count(*) FROM executions;"), "3\n");  // the three old ones were pruned
  EXPECT_EQ(reads.statements(), std::vector<std::string>{});
}

TEST_F(ReservationTest, RefusedReservationLeavesEveryTableByteIdentical) {
  // State in which a reservation at T1 would prune one execution and move the clock mark:
  // a refusal must undo both.
  const std::uint64_t T1 = T0 + 31 * kDay;
  const TestCall old = make_call(ledger, "old");
  ASSERT_EQ(code_of(reserve(old, T0)), "reserved");
  ASSERT_TRUE(close_call(old, Outcome::completed, T0));
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(code_of(reserve(make_call(ledger, "full" + std::to_string(i), "time.now", "full"), T0)), "reserved");
  }
  const TestCall open = make_call(ledger, "open");
  ASSERT_EQ(code_of(reserve(open, T0)), "reserved");
  const std::string before = dump_tables(ledger_path());

  // Asks the ledger directly because the broker records a refusal as a rejected event, which would
  // change audit_events and hide whether the ledger itself left anything.
  auto ledger_reserve = [&](const TestCall& call, std::uint64_t now, const AdmissionPolicy& policy) {
    DispatchStep step{Outcome::intent_persisted, now, std::nullopt, std::nullopt, "dispatch_authorized"};
    return reserve_local_tool_execution(
        ledger, build_dispatch_claims(call.context, call.invocation, call.digests, now),
        build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step), policy);
  };
  struct Case {
    std::string name;
    Result<ReservationOutcome> outcome;
  };
  std::vector<Case> cases;
  cases.push_back({"authority limit", ledger_reserve(make_call(ledger, "x", "time.now", "full"), T1, kOpenPolicy)});
  cases.push_back({"invalid policy", ledger_reserve(make_call(ledger, "y"), T1, AdmissionPolicy{0, 0, 60000, 0})});
  cases.push_back({"clock rollback", ledger_reserve(make_call(ledger, "z"), T0 - 300001, kOpenPolicy)});
  cases.push_back({"in doubt", ledger_reserve(open, T1, kOpenPolicy)});
  // At T1 this execution is past its retention, yet its claim still answers with Replay rather
  // than being pruned and reserved anew.
  cases.push_back({"replay", ledger_reserve(old, T1, kOpenPolicy)});
  for (const Case& c : cases) {
    // A refusal comes either as an error or as a value other than Reserved, namely InDoubt or
    // Replay; both must leave the tables alone.
    EXPECT_TRUE(!c.outcome || !std::holds_alternative<Reserved>(*c.outcome)) << c.name;
    EXPECT_EQ(dump_tables(ledger_path()), before) << c.name;
  }
  // These are the ledger's own codes: the broker turns them into execution_backlog_full and
  // clock_untrusted, as the tests above show.
  EXPECT_EQ(cases[0].outcome.error().code, "ledger_unresolved_limit");
  EXPECT_EQ(cases[2].outcome.error().code, "ledger_clock_rollback");
  EXPECT_TRUE(std::holds_alternative<InDoubt>(cases[3].outcome.value()));
  EXPECT_TRUE(std::holds_alternative<Replay>(cases[4].outcome.value()));
}

}  // namespace
}  // namespace zorvik::test
