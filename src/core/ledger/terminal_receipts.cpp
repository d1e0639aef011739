#include "core/ledger/terminal_receipts.h"

#include <sqlite3.h>

#include "core/ledger/ledger_sql.h"

namespace zorvik::ledger {

namespace {

constexpr std::uint64_t kReceiptOverheadBytes = 256;

// How a stored record changes its execution row.
enum class Closing { none, first_terminal, owner_resolution };

// Whether the commit syncs the log itself, or leaves that to the next commit to the file.
enum class Sync { own, with_next_commit };

// Puts the connection back to syncing every commit, whatever happened in between; a connection
// that cannot be put back is closed rather than kept for a later operation.
class SyncRestore {
 public:
  explicit SyncRestore(LedgerConnection& connection) : connection_(connection) {}
  SyncRestore(const SyncRestore&) = delete;
  SyncRestore& operator=(const SyncRestore&) = delete;
  ~SyncRestore() {
    if (!connection_.db().execute_script("PRAGMA synchronous = FULL")) connection_.discard();
  }

 private:
  LedgerConnection& connection_;
};

Result<void> store_record(const LocalToolLedger& ledger, const LocalToolAuditRecord& record, Closing closing,
                          Sync sync = Sync::own) {
  ZORVIK_TRY(validate_audit_record(record));
  auto json = write_audit_record_json(record);
  if (!json) return fail(tool_error_with_message("ledger_unavailable", json.error().message));
  auto connection = ZORVIK_TRY(open_ledger_connection(ledger.path));
  sqlite::Database& db = connection.db();
  std::optional<SyncRestore> restore;
  if (sync == Sync::with_next_commit) {
    // Before the transaction: the log's write of a commit takes the setting of its connection.
    restore.emplace(connection);
    if (auto r = db.execute_script("PRAGMA synchronous = NORMAL"); !r) return sql::failure(r.error());
  }
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return sql::failure(tx.error());
  const bool terminal = closing != Closing::none;
  ZORVIK_TRY(check_ledger_capacity(connection, json->size() + kReceiptOverheadBytes, terminal, ledger.max_bytes,
                                   ledger.terminal_reserve_bytes));
  auto occurred = ZORVIK_TRY(sqlite_timestamp(record.occurred_at_ms));

  auto insert =
      ZORVIK_TRY(sql::bound(db,
                            "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
                            " VALUES (?1, ?2, ?3, ?4, ?5)",
                            record.event_id, record.execution_id, outcome_word(record.outcome), occurred, *json));
  if (auto r = insert.run(); !r) {
    if ((sqlite3_extended_errcode(db.handle()) & 0xff) == SQLITE_CONSTRAINT) {
      return fail(tool_error_new("already_exists", "audit event already exists"));
    }
    return sql::failure(r.error());
  }

  if (terminal) {
    if (auto r =
            sql::run(db,
                     closing == Closing::first_terminal
                         ? "UPDATE executions SET terminal_event_id = ?1, terminal_outcome = ?2, terminal_at_ms = ?3"
                           " WHERE execution_id = ?4 AND terminal_event_id IS NULL"
                         : "UPDATE executions SET terminal_event_id = ?1, terminal_outcome = ?2, terminal_at_ms = ?3"
                           " WHERE execution_id = ?4 AND terminal_outcome = 'indeterminate'",
                     record.event_id, outcome_word(record.outcome), occurred, record.execution_id);
        !r) {
      return r;
    }
    if (db.changes() != 1) {
      return fail(tool_error_new("already_exists", closing == Closing::first_terminal
                                                       ? "terminal receipt is missing an intent or already exists"
                                                       : "execution is not indeterminate"));
    }
    // A closed execution no longer needs to know which process reserved it.
    if (auto r = sql::run(db, "DELETE FROM execution_processes WHERE execution_id = ?1", record.execution_id); !r) {
      return r;
    }
  }
  if (auto committed = tx->commit(); !committed) return sql::failure(committed.error());
  return {};
}

}  // namespace

Result<void> record_terminal_receipt(const LocalToolLedger& ledger, const LocalToolAuditRecord& record) {
  return store_record(ledger, record, is_terminal(record.outcome) ? Closing::first_terminal : Closing::none);
}

Result<void> record_attempt(const LocalToolLedger& ledger, const LocalToolAuditRecord& record) {
  if (record.outcome != LocalToolAuditOutcome::attempted) {
    return fail(tool_error_new("ledger_invalid_record", "only an attempt may wait for the next commit's sync"));
  }
  return store_record(ledger, record, Closing::none, Sync::with_next_commit);
}

Result<void> record_owner_resolution(const LocalToolLedger& ledger, const LocalToolAuditRecord& record) {
  if (record.outcome != LocalToolAuditOutcome::completed && record.outcome != LocalToolAuditOutcome::failed) {
    return fail(tool_error_new("ledger_invalid_record", "an owner resolution is completed or failed"));
  }
  return store_record(ledger, record, Closing::owner_resolution);
}

Result<std::optional<LocalToolAuditRecord>> lookup_terminal_record(const sqlite::Database& db,
                                                                   std::string_view execution_id) {
  auto select = ZORVIK_TRY(sql::bound(db,
                                      "SELECT event.record_json FROM executions AS execution"
                                      " JOIN audit_events AS event ON event.event_id = execution.terminal_event_id"
                                      " WHERE execution.execution_id = ?1",
                                      execution_id));
  auto row = select.step();
  if (!row) return sql::failure(row.error());
  if (!*row) return std::optional<LocalToolAuditRecord>{};
  auto record = read_local_tool_audit_record(select.column_text_view(0));
  if (!record) return fail(tool_error_with_message("ledger_corrupt", record.error().message));
  return std::optional<LocalToolAuditRecord>(std::move(*record));
}

Result<std::optional<LocalToolAuditRecord>> lookup_terminal_receipt(const LocalToolLedger& ledger,
                                                                    std::string_view execution_id) {
  ZORVIK_TRY(require_ledger_key(execution_id));
  auto connection = ZORVIK_TRY(open_ledger_connection(ledger.path));
  return lookup_terminal_record(connection.db(), execution_id);
}

}  // namespace zorvik::ledger
