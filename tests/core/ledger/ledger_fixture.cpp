/*
 * Builds ledger calls from a seed, records their end through the broker's own audit function, and
 * reads the stored result back with the separate sqlite3 program. A test makes a call, reserves it
 * itself, closes it with the same object and then queries or dumps the file. Since the digests are
 * hashes of labelled seed text, another process given the same seed and principal rebuilds the
 * same call.
 */
#include "core/ledger/ledger_fixture.h"

#include "base/crypto.h"

namespace zorvik::test {

foundation::SessionDigestKey test_key(std::uint8_t fill) {
  foundation::SessionDigestKey key;
  key.fill(fill);
  return key;
}

TestCall make_call(const ledger::LocalToolLedger& ledger, const std::string& seed, const std::string& tool_name,
                   const std::string& principal) {
  TestCall call;
  // The name must be in the catalogue, because the lookup result is dereferenced directly.
  call.tool = *broker::find_local_tool(tool_name);
  // Tests that close or resolve executions must supply this same key, or the ledger cannot seal
  // the receipts.
  call.context.session_digest_key = test_key(7);
  call.context.ledger = ledger;
  call.invocation.broker_session_id = "session-" + seed;
  call.invocation.turn_id = "turn-" + seed;
  call.invocation.sequence = 1;
  call.invocation.tool_name = tool_name;
  call.invocation.schema_sha256 = std::string(call.tool.schema_sha256);
  call.invocation.governance_class = call.tool.access;
  call.invocation.nonce = "n-" + sha256_hex_text("nonce " + seed).substr(0, 32);
  // These two depend on the principal alone, so calls with different seeds still count against one
  // authority's limits.
  call.digests.session = sha256_hex_text("authority " + principal);
  call.digests.principal = sha256_hex_text("principal " + principal);
  call.digests.envelope = sha256_hex_text("envelope " + seed);
  call.digests.args = sha256_hex_text("args " + seed);
  // The binding digest is the execution_id in the database, which is how tests find a call's row.
  call.digests.binding = sha256_hex_text("binding " + seed);
  call.digests.host_facts = sha256_hex_text("host");
  return call;
}

TestCall make_unlimited_call(const ledger::LocalToolLedger& ledger, const std::string& seed,
                             const std::string& principal) {
  TestCall call = make_call(ledger, seed, "time.now", principal);
  // Changes only this call's copy of the definition, so the other admission numbers of the tool
  // still apply.
  call.tool.rate_limit = kOpenPolicy.rate_limit;
  return call;
}

Result<std::string> close_call(const TestCall& call, ledger::LocalToolAuditOutcome outcome, std::uint64_t now) {
  return broker::append_dispatch_audit(call.context, call.invocation, &call.tool, call.digests, outcome, now,
                                       std::string("dispatch_completed"), "dispatch_completed");
}

std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  auto result = run_process({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::string dump_tables(const std::filesystem::path& db) {
  std::string out;
  // quote() keeps NULL apart from an empty string, and ordering by key makes dumps comparable.
  // Columns are named one by one, so a new column has to be added here to be compared.
  for (const char* query : {
           "SELECT quote(execution_id), quote(invocation_sha256), quote(intent_event_id), quote(terminal_event_id),"
           " quote(authority_sha256), quote(admission_authority_sha256), quote(tool_name), quote(governance_class),"
           " quote(created_at_ms), quote(terminal_outcome), quote(terminal_at_ms), quote(legacy_identity)"
           " FROM executions ORDER BY execution_id;",
           "SELECT quote(kind), quote(claim_sha256), quote(execution_id), quote(invocation_sha256), "
           "quote(created_at_ms),"
           " quote(retain_until_ms), quote(budget_sha256), quote(budget_limit) FROM claims ORDER BY kind, "
           "claim_sha256;",
           "SELECT quote(event_id), quote(execution_id), quote(outcome), quote(occurred_at_ms), quote(record_json)"
           " FROM audit_events ORDER BY event_id;",
           "SELECT quote(key), quote(value_integer) FROM ledger_meta ORDER BY key;",
           "SELECT quote(execution_id), quote(process_tag) FROM execution_processes ORDER BY execution_id;",
       }) {
    out += sqlite3_cli(db, query);
    out += "--\n";
  }
  return out;
}

}  // namespace zorvik::test
