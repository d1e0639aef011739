/*
 * Settles executions that have an intent record but no terminal one, and lets the owner settle
 * those left indeterminate. The start-up run loads the open rows, passes over those it cannot
 * judge or whose process still runs, and stores a closing record for the rest. Closing and owner
 * resolution both derive their record from the stored one through follow_up. In both, the stored
 * record must verify under a key before a new one is sealed with that key.
 */
#include "core/ledger/abandoned_executions.h"

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/terminal_receipts.h"
#include "platform/running_process.h"

namespace zorvik::ledger {

namespace {

// process_tag is empty when the LEFT JOIN finds no owner row, so such executions are still
// returned and can be counted as unowned.
struct OpenExecution {
  std::string execution_id;
  std::optional<std::string> process_tag;
  std::string intent_json;
};

// Reads every row before returning, so the connection and its statement are gone before the caller
// starts to write receipts.
Result<std::vector<OpenExecution>> open_executions(const LocalToolLedger& ledger) {
  auto connection = ZORVIK_TRY(open_ledger_connection(ledger.path));
  auto select = connection.db().prepare(
      "SELECT execution.execution_id, owner.process_tag, intent.record_json FROM executions AS execution"
      " JOIN audit_events AS intent ON intent.event_id = execution.intent_event_id"
      " LEFT JOIN execution_processes AS owner ON owner.execution_id = execution.execution_id"
      " WHERE execution.terminal_event_id IS NULL ORDER BY execution.created_at_ms");
  if (!select) return fail(ledger_sql_error(select.error()));
  std::vector<OpenExecution> rows;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(ledger_sql_error(row.error()));
    if (!*row) return rows;
    rows.push_back(
        {std::string(select->column_text_view(0)), select->column_text(1), std::string(select->column_text_view(2))});
  }
}

// Gives the first key that verifies the record, or null. The pointer goes into the caller's keys,
// which must outlive it and stay unchanged.
const foundation::SessionDigestKey* key_of(const LocalToolAuditRecord& record,
                                           std::span<const foundation::SessionDigestKey> keys) {
  for (const foundation::SessionDigestKey& key : keys) {
    if (audit_record_integrity_matches(key, record)) return &key;
  }
  return nullptr;
}

// A copy of a stored record as a new step of the same execution, sealed under `key`.
LocalToolAuditRecord follow_up(const LocalToolAuditRecord& earlier, const foundation::SessionDigestKey& key,
                               LocalToolAuditOutcome outcome, std::uint64_t now_ms,
                               std::optional<std::string> error_kind, std::string_view summary_code) {
  LocalToolAuditRecord r = earlier;
  r.outcome = outcome;
  r.occurred_at_ms = now_ms;
  // The new step does not carry over an output digest from the earlier record.
  r.output_sha256.reset();
  r.error_kind = std::move(error_kind);
  r.summary_code = std::string(summary_code);
  // Takes the error kind from r, because the parameter was moved from above.
  r.event_id = new_audit_event_id(r.execution_id, outcome, now_ms, r.error_kind.value_or(""), summary_code);
  // Comes last: the digest covers the other members, so a later change to any of them would break
  // the seal.
  r.integrity_sha256 = audit_record_integrity(key, r).value_or("");
  return r;
}

}  // namespace

// With five open rows, one without a tag, one still running, one under a foreign key and two
// closable, of which another process closes one first, the report says unowned 1, running 1,
// other_key 1, closed 1. The fifth row is in no counter. An error ends the run at once, and
// receipts stored before it remain.
Result<AbandonedExecutionsReport> close_abandoned_executions(const LocalToolLedger& ledger, const KeySource& key_source,
                                                             std::uint64_t now_ms) {
  auto rows = ZORVIK_TRY(open_executions(ledger));
  AbandonedExecutionsReport report;
  std::optional<std::vector<foundation::SessionDigestKey>> keys;
  for (const OpenExecution& row : rows) {
    if (!row.process_tag) {
      ++report.unowned;
      continue;
    }
    if (platform::process_tag_is_running(*row.process_tag)) {
      ++report.running;
      continue;
    }
    auto intent = read_local_tool_audit_record(row.intent_json);
    if (!intent) return fail(tool_error_with_message("ledger_corrupt", intent.error().message));
    // Asked for at most once per run, at the first row that has an ended process and a readable
    // intent. An empty list is a valid answer and makes each such row count as other_key.
    if (!keys) {
      keys = ZORVIK_TRY(key_source());
    }
    const foundation::SessionDigestKey* key = key_of(*intent, *keys);
    if (key == nullptr) {
      ++report.other_key;
      continue;
    }
    const LocalToolAuditRecord closing = follow_up(*intent, *key, LocalToolAuditOutcome::indeterminate, now_ms,
                                                   std::string(kAbandonedErrorKind), kAbandonedSummaryCode);
    if (auto stored = record_terminal_receipt(ledger, closing); !stored) {
      if (stored.error().code == error_code::already_exists) continue;  // closed meanwhile by someone else
      return fail(stored.error());
    }
    ++report.closed;
  }
  return report;
}

Result<std::vector<foundation::SessionDigestKey>> saved_account_keys() {
  auto identity = ZORVIK_TRY(foundation::load_device_identity_if_present());
  auto account = ZORVIK_TRY(foundation::read_bearer_credential());
  std::vector<foundation::SessionDigestKey> keys;
  // The key depends on both the device's seed and the account's tenant. If either is absent the
  // result is an empty list, not an error.
  if (identity && account) keys.push_back(foundation::ledger_privacy_hmac(identity->key_pair.seed, account->tenant));
  return keys;
}

Result<AbandonedExecutionsReport> close_abandoned_executions_at_start() {
  auto ledger = ZORVIK_TRY(open_local_tool_ledger());
  return close_abandoned_executions(ledger, saved_account_keys, now_unix_ms());
}

// The tool name comes from the executions row, the other members from the terminal record. Equal
// closing times are ordered by execution id, which keeps the listing stable. Past the limit, the
// newest are left out.
Result<std::vector<IndeterminateExecution>> list_indeterminate_executions(const LocalToolLedger& ledger) {
  auto connection = ZORVIK_TRY(open_ledger_connection(ledger.path));
  auto select = connection.db().prepare(
      "SELECT execution.tool_name, terminal.record_json FROM executions AS execution"
      " JOIN audit_events AS terminal ON terminal.event_id = execution.terminal_event_id"
      " WHERE execution.terminal_outcome = 'indeterminate'"
      " ORDER BY execution.terminal_at_ms, execution.execution_id LIMIT " +
      std::to_string(kIndeterminateListLimit));
  if (!select) return fail(ledger_sql_error(select.error()));
  std::vector<IndeterminateExecution> rows;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(ledger_sql_error(row.error()));
    if (!*row) return rows;
    auto record = read_local_tool_audit_record(select->column_text_view(1));
    if (!record) return fail(tool_error_with_message("ledger_corrupt", record.error().message));
    rows.push_back({record->execution_id, std::string(select->column_text_view(0)), record->occurred_at_ms,
                    record->error_kind.value_or("")});
  }
}

Result<void> resolve_indeterminate_execution(const LocalToolLedger& ledger, const foundation::SessionDigestKey& key,
                                             std::string_view execution_id, LocalToolAuditOutcome outcome,
                                             std::uint64_t now_ms) {
  auto current = ZORVIK_TRY(lookup_terminal_receipt(ledger, execution_id));
  // An execution without a terminal record and one with a different outcome get the same answer.
  if (!current || current->outcome != LocalToolAuditOutcome::indeterminate) {
    return fail(tool_error_new("already_exists", "execution is not indeterminate"));
  }
  // Must precede follow_up, which seals its copy afresh: an altered record would otherwise come
  // out with a valid digest.
  if (!audit_record_integrity_matches(key, *current)) {
    return fail(tool_error_new(kAuditIntegrityFailed, "durable local tool receipt failed integrity verification"));
  }
  // Passing no error kind clears the one the indeterminate record carried, such as
  // "process_ended".
  return record_owner_resolution(ledger,
                                 follow_up(*current, key, outcome, now_ms, std::nullopt, kOwnerResolutionSummaryCode));
}

}  // namespace zorvik::ledger
