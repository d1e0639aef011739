// Terminal receipts: one per reserved execution, refusals stored as plain events, the room
// kept for receipts near the size cap, lookups, and how the dispatch fills a record (cut
// texts, request-use index, unique event ids); the rollback scope identifiers.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/ledger_sql.h"
#include "core/ledger/terminal_receipts.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;
using namespace zorvik::broker;
using Outcome = LocalToolAuditOutcome;

// Base time for reservations. Receipts default to one millisecond later, so sorting events by
// occurred_at_ms puts the intent before its receipt.
constexpr std::uint64_t kReceiptT0 = 1700000000000;

// Writes go through the ledger API, while checks read the database file through sqlite3_cli, so an
// expectation holds only for what has reached the file.
class TerminalReceiptTest : public LedgerTest {
 protected:
  LocalToolLedger ledger = open_ledger();
  std::string query(const std::string& sql) { return sqlite3_cli(ledger_path(), sql); }
  // A failed ASSERT here leaves only this helper. The calling test runs on, so later failures
  // there may merely follow from this one.
  void reserve(const TestCall& call) {
    auto r = reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, kReceiptT0);
    ASSERT_TRUE(r) << r.error().code;
  }
  // Each call builds a record with a new event id, even for equal arguments. To submit the same
  // event twice, keep the returned record and pass it again, as the duplicate checks below do.
  LocalToolAuditRecord record(const TestCall& call, Outcome outcome, std::uint64_t at = kReceiptT0 + 1) {
    DispatchStep step{outcome, at, sha256_hex_text("output"), std::nullopt, "dispatch_completed"};
    return build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step);
  }
};

TEST_F(TerminalReceiptTest, ExactlyOneTerminalReceiptPerReservedExecution) {
  const TestCall call = make_call(ledger, "a");
  reserve(call);
  const LocalToolAuditRecord done = record(call, Outcome::completed);
  ASSERT_TRUE(record_terminal_receipt(ledger, done));
  // The execution row itself holds the receipt's event id, outcome and time. The comparison prints
  // as 1 when the ids match, and the time is kReceiptT0 + 1.
  EXPECT_EQ(
      query("SELECT terminal_event_id = '" + done.event_id + "', terminal_outcome, terminal_at_ms FROM executions;"),
      "1|completed|1700000000001\n");
  EXPECT_EQ(query("SELECT outcome FROM audit_events ORDER BY occurred_at_ms;"), "intent_persisted\ncompleted\n");

  const std::string before = dump_tables(ledger_path());
  // This record has a new event id, so it is refused because the execution already has its
  // receipt. Passing `done` again meets the event id check instead: same code, different message.
  auto second = record_terminal_receipt(ledger, record(call, Outcome::failed));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (Error{"already_exists", "terminal receipt is missing an intent or already exists"}));
  auto same_again = record_terminal_receipt(ledger, done);
  ASSERT_FALSE(same_again);
  EXPECT_EQ(same_again.error(), (Error{"already_exists", "audit event already exists"}));
  // The whole dump is compared, not just row counts, so a refused write that altered the first
  // receipt or its execution row would show up too.
  EXPECT_EQ(dump_tables(ledger_path()), before);

  auto found = lookup_terminal_receipt(ledger, call.digests.binding);
  // Two layers are tested: the lookup succeeded, and it found a receipt. The record must then come
  // back equal in every compared field.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, done);
}

TEST_F(TerminalReceiptTest, AnAttemptIsCommittedAtOnceAndEveryKeptConnectionStillSyncsItsCommits) {
  const TestCall call = make_call(ledger, "attempt");
  const LocalToolAuditRecord attempt = record(call, Outcome::attempted);
  ASSERT_TRUE(record_attempt(ledger, attempt));
  // Another process reads it: it was committed, not held back.
  EXPECT_EQ(query("SELECT event_id = '" + attempt.event_id + "', outcome FROM audit_events;"), "1|attempted\n");
  auto again = record_attempt(ledger, attempt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Error{"already_exists", "audit event already exists"}));
  // record_attempt takes no terminal outcome. If it did, a completed event could be stored without
  // the check for a reserved execution; the count of 1 shows nothing was added.
  auto terminal = record_attempt(ledger, record(call, Outcome::completed));
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().code, "ledger_invalid_record");
  EXPECT_EQ(query("SELECT count(*) FROM audit_events;"), "1\n");

  // Every connection the process keeps, the ones that stored the attempts among them, syncs
  // each commit again (2 is FULL).
  std::vector<LedgerConnection> kept;
  for (int i = 0; i < 4; ++i) {
    auto connection = open_ledger_connection(ledger.path);
    ASSERT_TRUE(connection);
    EXPECT_EQ(sql::integer(connection->db(), "PRAGMA synchronous").value_or(-1), 2) << i;
    // Holding each connection until the loop ends makes the next opening supply a different one.
    // Released at once, the same connection could be checked four times.
    kept.push_back(std::move(*connection));
  }
}

TEST_F(TerminalReceiptTest, NeverReservedExecutionGetsNoReceiptButItsRefusalIsStored) {
  const TestCall call = make_call(ledger, "never");
  // No reserve() came first, so the receipt has no intent to close. The count of 0 shows that the
  // refusal leaves no event behind either.
  auto refused = record_terminal_receipt(ledger, record(call, Outcome::failed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "terminal receipt is missing an intent or already exists");
  EXPECT_EQ(query("SELECT count(*) FROM audit_events;"), "0\n");
  // A refusal is an event of its own and needs no execution row. Its one code is stored both as
  // errorKind and as summaryCode.
  auto event = append_rejected_dispatch_audit(call.context, call.invocation, &call.tool, call.digests, kReceiptT0,
                                              "tool_not_found");
  ASSERT_TRUE(event);
  EXPECT_EQ(query("SELECT outcome, json_extract(record_json, '$.errorKind'), json_extract(record_json, '$.summaryCode')"
                  " FROM audit_events;"),
            "rejected|tool_not_found|tool_not_found\n");
  EXPECT_EQ(query("SELECT count(*) FROM executions;"), "0\n");
}

TEST_F(TerminalReceiptTest, LookupAnswersNoneCorruptOrInvalidKey) {
  const TestCall call = make_call(ledger, "a");
  reserve(call);
  // A reserved execution without a receipt is a normal answer: a successful result holding an
  // empty optional. Callers must keep this apart from an error.
  auto none = lookup_terminal_receipt(ledger, call.digests.binding);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(lookup_terminal_receipt(ledger, "not-a-digest").error(),
            (Error{"ledger_invalid_key", "ledger keys must be SHA-256 digests"}));
  ASSERT_TRUE(record_terminal_receipt(ledger, record(call, Outcome::completed)));
  // Cuts the JSON short behind the ledger's back, for the receipt only, leaving the intent
  // readable. The lookup must report the damage rather than answer that no receipt exists.
  query("UPDATE audit_events SET record_json = '{\"version\":' WHERE outcome = 'completed';");
  auto corrupt = lookup_terminal_receipt(ledger, call.digests.binding);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().code, "ledger_corrupt");
}

TEST_F(TerminalReceiptTest, ReceiptsMayUseTheRoomThatReservationsMayNot) {
  const TestCall first = make_call(ledger, "first");
  const TestCall second = make_call(ledger, "second");
  reserve(first);
  reserve(second);
  const std::uint64_t pages = std::stoull(query("PRAGMA page_count;"));
  const std::uint64_t freelist = std::stoull(query("PRAGMA freelist_count;"));
  // Free pages inside the file would be extra room that page_count does not reveal, and the limits
  // computed below would no longer be exact.
  ASSERT_EQ(freelist, 0u);
  // Room for exactly one more write of up to one page (8 x 1 + 2 pages), of which five pages
  // are kept for terminal receipts.
  LocalToolLedger tight = ledger;
  tight.max_bytes = (pages + 10) * 4096;
  // A one-page write is counted as 10 pages. A reservation may use only 10 - 5 = 5 of them and is
  // refused, while a receipt may use all 10 and fits.
  tight.terminal_reserve_bytes = 5 * 4096;
  // Made with `tight`, because reserve_dispatch_authorization takes no ledger argument and gets
  // its limits through the call's context.
  TestCall third = make_call(tight, "third");
  DispatchStep step{Outcome::intent_persisted, kReceiptT0, std::nullopt, std::nullopt, "dispatch_authorized"};
  // Calls the ledger directly to see its own error code. The dispatch further down replaces that
  // code with audit_unavailable and keeps only the message, behind a prefix.
  auto refused = reserve_local_tool_execution(
      tight, build_dispatch_claims(third.context, third.invocation, third.digests, kReceiptT0),
      build_dispatch_audit_record(third.context, third.invocation, &third.tool, third.digests, step), kOpenPolicy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{"ledger_capacity_exceeded", "local tool audit write exceeds reserved capacity"}));
  // The dispatch cannot record its refusal either (a rejected step is no terminal receipt),
  // and then answers with that failure.
  auto dispatch =
      reserve_dispatch_authorization(third.context, third.invocation, third.tool, third.digests, kReceiptT0);
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(dispatch.error(),
            (Error{"audit_unavailable",
                   "durable local tool audit failed: local tool audit write exceeds reserved capacity"}));
  EXPECT_TRUE(record_terminal_receipt(tight, record(first, Outcome::completed)));

  // At the cap itself even a receipt is refused.
  LocalToolLedger full = ledger;
  // The page count is read again because the receipt just stored may have grown the file. With the
  // cap equal to the current size, no room is left, and the code names the terminal case while the
  // message stays the same.
  full.max_bytes = std::stoull(query("PRAGMA page_count;")) * 4096;
  auto at_cap = record_terminal_receipt(full, record(second, Outcome::completed));
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error(),
            (Error{"ledger_terminal_capacity_exceeded", "local tool audit write exceeds reserved capacity"}));
}

// The cap SQLite itself enforces is a setting of each connection, kept with it from one write to
// the next: it must follow the bound of every write, whichever kept connection makes it.
TEST_F(TerminalReceiptTest, AKeptConnectionsPageCapFollowsTheBoundOfEachWrite) {
  const auto cap_of_last_connection = [&]() -> std::int64_t {
    auto connection = open_ledger_connection(ledger.path);
    if (!connection) return -1;
    auto cap = sql::integer(connection->db(), "PRAGMA max_page_count");
    return cap ? *cap : -1;
  };
  const TestCall first = make_call(ledger, "first");
  reserve(first);
  std::int64_t page_size = 0;
  {
    auto connection = open_ledger_connection(ledger.path);
    ASSERT_TRUE(connection);
    auto size = sql::integer(connection->db(), "PRAGMA page_size");
    ASSERT_TRUE(size && *size > 0);
    page_size = *size;
  }
  // SQLite's cap counts whole pages, so the byte bound is divided and rounded down: 10000 bytes at
  // 4096 a page would give 2.
  const auto pages_of = [&](const LocalToolLedger& bound) {
    return static_cast<std::int64_t>(bound.max_bytes) / page_size;
  };
  EXPECT_EQ(cap_of_last_connection(), pages_of(ledger));

  LocalToolLedger wider = ledger;
  // Same file with twice the bound: the cap must rise for this write, then fall back when the next
  // reservation uses the narrower ledger.
  wider.max_bytes = ledger.max_bytes * 2;
  ASSERT_TRUE(record_terminal_receipt(wider, record(first, Outcome::completed)));
  EXPECT_EQ(cap_of_last_connection(), pages_of(wider));

  const TestCall second = make_call(ledger, "second");
  reserve(second);
  EXPECT_EQ(cap_of_last_connection(), pages_of(ledger));
  ASSERT_TRUE(record_terminal_receipt(ledger, record(second, Outcome::completed)));
  EXPECT_EQ(cap_of_last_connection(), pages_of(ledger));
}

TEST_F(TerminalReceiptTest, DispatchRecordCutsTextsCountsUsesAndNeverRepeatsAnEventId) {
  TestCall call = make_call(ledger, "a");
  call.invocation.tool_name = std::string(200, 't');
  call.invocation.schema_sha256 = std::string(70, 's');
  call.context.request_grant =
      RequestGrantFacts{"grant", "root", "desktop_composer", {"routine.local"}, {"hmac:x"}, kReceiptT0, 5};
  call.context.standing_grant = StandingGrantFacts{"standing", "explicit_full_control"};
  // The index is the base plus the distance from sequence_base: 2 + (7 - 5) = 4, checked below
  // against the grant's limit of 5.
  call.context.use_index_base = 2;
  call.context.sequence_base = 5;
  call.invocation.sequence = 7;
  DispatchStep step{Outcome::failed, kReceiptT0, std::nullopt, std::string(80, 'e'), "dispatch_completed"};
  const LocalToolAuditRecord a =
      build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step);
  const LocalToolAuditRecord b =
      build_dispatch_audit_record(call.context, call.invocation, &call.tool, call.digests, step);
  // Both records come from identical inputs, so the difference must arise inside the builder.
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_EQ(a.tool_name, std::string(128, 't'));
  EXPECT_EQ(a.schema_sha256, std::string(64, 's'));
  EXPECT_EQ(a.error_kind, std::string(64, 'e'));
  EXPECT_EQ(a.request_use_index, 4u);
  EXPECT_EQ(a.request_use_limit, 5u);
  // The call carries both a request grant and a standing grant; the basis recorded is the standing
  // grant's.
  EXPECT_EQ(a.authorization_basis, "explicit_full_control");
  const foundation::SessionDigestKey key = call.context.session_digest_key;
  EXPECT_EQ(a.standing_grant_sha256, foundation::keyed_digest_hex(key, "standing"));
  // The scope list is digested as its JSON text, brackets and quotes included, so a change in that
  // formatting would change the digest.
  EXPECT_EQ(a.request_scope_sha256, foundation::keyed_digest_hex(key, "[\"routine.local\"]"));
  EXPECT_EQ(a.turn_sha256, foundation::keyed_digest_hex(key, call.invocation.turn_id));
  // Checked on a record whose texts were cut, so the integrity value must cover the shortened
  // texts, not the original ones.
  EXPECT_TRUE(audit_record_integrity_matches(key, a));
  call.invocation.sequence = 3;
  // Sequence 3 lies before sequence_base 5. The distance counts as zero instead of wrapping
  // around, which leaves the base of 2.
  EXPECT_EQ(request_use_index(call.context, 3), 2u);
  call.context.use_index_base = 4294967295u;
  // Adding 9 - 5 = 4 to the largest 32-bit value would wrap to a small index; the result stays at
  // the maximum instead.
  EXPECT_EQ(request_use_index(call.context, 9), 4294967295u);
  // Without a catalogue entry the invocation's own class and the generic kind are used.
  const LocalToolAuditRecord unknown =
      build_dispatch_audit_record(call.context, call.invocation, nullptr, call.digests, step);
  EXPECT_EQ(unknown.audit_kind, "agent.tool.dispatch");
  EXPECT_EQ(unknown.governance_class, "read");
}

TEST(RollbackScope, IdentifiersMustBeNonBlankAndAtMost512Bytes) {
  const std::string longest(512, 't');
  auto ok = toolkit::rollback_scope_ids(" tenant ", "device", longest);
  ASSERT_TRUE(ok);
  // Blankness is only tested, not trimmed away: the surrounding spaces are part of the identifier
  // that comes back.
  EXPECT_EQ(ok->tenant_id, " tenant ");
  const Error refused{"invalid_args",
                      "rollback tenant, device, and turn identifiers must be non-empty and at most 512 bytes"};
  // 513 bytes is one over the limit, while 512 passed above. Too long, only whitespace and empty
  // all give the same error, whichever identifier is at fault.
  EXPECT_EQ(toolkit::rollback_scope_ids("t", "d", longest + "t").error(), refused);
  EXPECT_EQ(toolkit::rollback_scope_ids("t", " \t\n", "x").error(), refused);
  EXPECT_EQ(toolkit::rollback_scope_ids("", "d", "x").error(), refused);
}

TEST(AuditFailureWrappers, NameTheFailedWritesCode) {
  const Result<void> failed = fail(Error{"ledger_unavailable", "disk I/O error"});
  EXPECT_EQ(persist_git_push_facts_error(failed).error(),
            (Error{"audit_unavailable", "persist captured Git push facts: ledger_unavailable"}));
  // For a material action the failed receipt leaves the outcome unknown, since the action may
  // already have happened. For the write class the original error passes through unchanged.
  EXPECT_EQ(material_receipt_failure(failed, broker::ToolEffectClass::material).error(),
            (Error{"material_outcome_unknown",
                   "material action may have completed but its durable receipt failed: ledger_unavailable"}));
  EXPECT_EQ(material_receipt_failure(failed, broker::ToolEffectClass::write).error(), failed.error());
  // Unlike the first two wrappers, this one keeps the failure's message and drops its code. A
  // success, checked last, passes through as a success.
  EXPECT_EQ(channel_reservation_error(failed).error(), (Error{"audit_unavailable", "disk I/O error"}));
  EXPECT_TRUE(channel_grant_use_error(Result<void>{}));
}

}  // namespace
}  // namespace zorvik::test
