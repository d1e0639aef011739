/*
 * Decides whether a tool call may run and records that decision durably before the call takes
 * effect. The entry point checks its input and serializes the intent without touching the
 * database, then does the rest in one immediate transaction, so the counts it reads still hold
 * when it inserts. Claims already stored end the call early with the earlier receipt or as in
 * doubt; otherwise the clock mark, pruning, budgets and admission limits follow in that order. The
 * intent's own timestamp serves as the current time throughout. Outside the database, the one
 * piece of shared state is a mutex-guarded map of last prune times, updated after the commit.
 */
#include "core/ledger/reservation.h"

#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/ledger/ledger_sql.h"
#include "core/ledger/terminal_receipts.h"
#include "platform/running_process.h"

namespace zorvik::ledger {

namespace {

// Flat allowances for rows and indexes, added to the length of the receipt's JSON: this one once
// per claim, the next once per reservation. They feed the capacity check and are estimates, not
// measured sizes.
constexpr std::uint64_t kClaimOverheadBytes = 256;
constexpr std::uint64_t kReservationOverheadBytes = 512;

std::unexpected<Error> invalid(std::string_view message) {
  return fail(tool_error_new("ledger_invalid_record", message));
}

using sql::bound;
using sql::count;
using sql::run;
using sql::saturating_add;

// Runs before the database is opened, so a malformed claim costs no write lock. It checks form and
// scope; whether a claim was used before is decided later, inside the transaction.
Result<void> check_claims(std::span<const LocalToolClaim> claims, const LocalToolAuditRecord& intent) {
  for (const LocalToolClaim& claim : claims) {
    for (const std::string* key : {&claim.claim_sha256, &claim.execution_id, &claim.invocation_sha256}) {
      ZORVIK_TRY(require_ledger_key(*key));
    }
    if (claim.budget_sha256.has_value() != claim.budget_limit.has_value()) {
      return invalid("claim aggregate budget fields must be provided together");
    }
    // The pair check above makes it valid to dereference the limit here: a present hash implies a
    // present limit. A limit of zero is refused, as is a budget on any kind but request_grant_use,
    // the one kind the budget count looks at.
    if (claim.budget_sha256 && (!is_ledger_key(*claim.budget_sha256) || *claim.budget_limit == 0 ||
                                claim.kind != ClaimKind::request_grant_use)) {
      return invalid("only request-use claims may carry a positive aggregate budget");
    }
    // The retention end must lie strictly after creation; equal times are refused.
    if (claim.version != 1 || claim.retain_until_ms <= claim.created_at_ms) return invalid("invalid replay claim");
    // Ties each claim to the execution being reserved. The claim rows are written with the claim's
    // own ids, so a mismatch would file them under another execution.
    if (claim.execution_id != intent.execution_id || claim.invocation_sha256 != intent.invocation_sha256) {
      return invalid("claim and intent scope differ");
    }
  }
  return {};
}

// The wall clock may step back up to five minutes; beyond that nothing is reserved until it
// is past the highest time the ledger has seen. The mark only grows.
Result<void> check_clock_high_water(const sqlite::Database& db, std::uint64_t now) {
  auto stmt = db.prepare_cached("SELECT value_integer FROM ledger_meta WHERE key = 'clock_high_water_ms'");
  if (!stmt) return sql::failure(stmt.error());
  auto row = stmt->step();
  if (!row) return sql::failure(row.error());
  // With no stored mark the first reservation sets it to its own time.
  std::uint64_t high_water = now;
  if (*row) {
    const std::int64_t value = stmt->column_int64(0);
    const std::uint64_t stored = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    // The tolerance is added to now instead of subtracted from the mark, so nothing can wrap below
    // zero. With a tolerance of 300000 ms and now at 1000000, a mark of 1300000 passes and 1300001
    // is refused.
    if (saturating_add(now, kClockRollbackToleranceMs) < stored) {
      return fail(tool_error_new("ledger_clock_rollback", "local tool ledger detected a wall-clock rollback"));
    }
    // Within the tolerance the older, higher mark is kept. Storing now instead would let repeated
    // small steps back add up without being noticed.
    high_water = std::max(stored, now);
  }
  auto mark = ZORVIK_TRY(sqlite_timestamp(high_water));
  return run(db,
             "INSERT INTO ledger_meta (key, value_integer) VALUES ('clock_high_water_ms', ?1)"
             " ON CONFLICT(key) DO UPDATE SET value_integer = excluded.value_integer",
             mark);
}

// Completed and failed executions leave 30 days after their last event, with their claims
// and events; so do old events of refused calls, which never had an execution row.
// Unresolved and indeterminate executions stay.
Result<void> prune_ledger(sqlite::Database& db, std::uint64_t now, std::uint64_t retention_ms) {
  // Clamped to 0 while now is within the retention, and the strict comparisons below then match no
  // time of zero or later. With a retention of 2592000000 and now at 2592000500 the cutoff is 500:
  // a time of 499 is old enough, 500 is not.
  auto cutoff = ZORVIK_TRY(sqlite_timestamp(now > retention_ms ? now - retention_ms : 0));
  // A temporary table lives as long as its connection, and connections are reused, so ids from an
  // earlier prune may still be there and must be cleared.
  if (auto r = db.execute_script("CREATE TEMP TABLE IF NOT EXISTS local_tool_prune_ids (execution_id TEXT PRIMARY KEY);"
                                 "DELETE FROM local_tool_prune_ids;");
      !r) {
    return sql::failure(r.error());
  }
  // The receipt's time alone is not enough: an execution with any event at or after the cutoff
  // stays whole.
  if (auto r = run(
          db,
          "INSERT INTO local_tool_prune_ids (execution_id) SELECT execution.execution_id FROM executions AS execution"
          " WHERE execution.terminal_outcome IN ('completed', 'failed') AND execution.terminal_at_ms < ?1"
          " AND NOT EXISTS (SELECT 1 FROM audit_events AS event WHERE event.execution_id = execution.execution_id"
          " AND event.occurred_at_ms >= ?1)",
          cutoff);
      !r) {
    return r;
  }
  // The ids were collected first, so all four deletes work on the same set even once the
  // executions rows are gone. The executions come after the claims and process rows that carry
  // their ids.
  for (const char* sql :
       {"DELETE FROM claims WHERE execution_id IN (SELECT execution_id FROM local_tool_prune_ids)",
        "DELETE FROM execution_processes WHERE execution_id IN (SELECT execution_id FROM local_tool_prune_ids)",
        "DELETE FROM executions WHERE execution_id IN (SELECT execution_id FROM local_tool_prune_ids)",
        "DELETE FROM audit_events WHERE execution_id IN (SELECT execution_id FROM local_tool_prune_ids)"}) {
    if (auto r = run(db, sql); !r) return r;
  }
  // Runs after the executions are deleted. Old events of an execution that is still stored, such
  // as an unresolved one, are spared by the NOT IN.
  return run(db,
             "DELETE FROM audit_events WHERE occurred_at_ms < ?1 AND execution_id NOT IN (SELECT execution_id FROM "
             "executions)",
             cutoff);
}

// Pruning takes only what is past a 30-day retention, so running it once a minute of ledger time
// keeps the ledger as small as running it on every call does; the calls in between skip its
// seven statements. A prune counts once its transaction commits: a refused reservation undoes
// its pruning, and the next call prunes again. A clock that went back prunes again too.
constexpr std::uint64_t kPruneIntervalMs = 60'000;

// Held in memory per process, so the first reservation on a ledger after a start finds no entry
// and prunes.
struct PruneTimes {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> last;  // by ledger file
};

// Allocated once and not freed, so threads still running while the process exits can use the mutex
// and the map.
PruneTimes& prune_times() {
  static auto* times = new PruneTimes;
  return *times;
}

bool prune_due(const std::filesystem::path& ledger_path, std::uint64_t now) {
  PruneTimes& times = prune_times();
  std::lock_guard lock(times.mutex);
  const auto it = times.last.find(ledger_path.string());
  // With a last prune at 100000, a call at 159999 skips, one at 160000 prunes, and one at 99999
  // prunes because time went back.
  return it == times.last.end() || now < it->second || now - it->second >= kPruneIntervalMs;
}

// Overwrites even with an earlier time, so after a clock step back the interval counts from the
// new time.
void note_pruned(const std::filesystem::path& ledger_path, std::uint64_t now) {
  PruneTimes& times = prune_times();
  std::lock_guard lock(times.mutex);
  times.last[ledger_path.string()] = now;
}

// Must run inside the writing transaction and before the inserts: the counts exclude the execution
// being reserved, and no other writer can add one between count and insert. Hence the comparisons
// with >=: at a limit of 32, 31 unresolved executions admit one more and 32 refuse it.
Result<void> check_admission_limits(LedgerConnection& connection, const LocalToolLedger& ledger,
                                    const AdmissionPolicy& policy, const LocalToolAuditRecord& intent,
                                    std::uint64_t write_bytes) {
  if (policy.rate_window_ms == 0 || policy.rate_limit == 0) return invalid("invalid local tool admission policy");
  sqlite::Database& db = connection.db();
  // Passing false marks this as no terminal receipt, so the write must stay out of the reserve.
  // With the default limits that leaves 67108864 - 8388608 = 58720256 bytes for reservations.
  ZORVIK_TRY(check_ledger_capacity(connection, write_bytes, false, ledger.max_bytes, ledger.terminal_reserve_bytes));
  auto unresolved = ZORVIK_TRY(count(db, "SELECT COUNT(*) FROM executions WHERE terminal_event_id IS NULL"));
  if (unresolved >= ledger.global_unresolved_limit) {
    return fail(tool_error_new("ledger_unresolved_limit", "global unresolved local tool limit reached"));
  }
  const std::string& authority = intent.admission_authority_sha256;
  auto mine = ZORVIK_TRY(
      count(db, "SELECT COUNT(*) FROM executions WHERE terminal_event_id IS NULL AND admission_authority_sha256 = ?1",
            authority));
  if (mine >= ledger.authority_unresolved_limit) {
    return fail(tool_error_new("ledger_unresolved_limit", "authority unresolved local tool limit reached"));
  }
  // The lowest bit switches on the two checks below. Unlike the limits above, they also count
  // indeterminate executions, which have ended without a known result.
  if ((policy.requires_reconciliation & 1U) != 0) {
    // Legacy rows are matched by tool name alone, across authorities, and a single open one blocks
    // the tool.
    auto legacy = ZORVIK_TRY(count(db,
                                   "SELECT COUNT(*) FROM executions WHERE legacy_identity = 1 AND tool_name = ?1"
                                   " AND (terminal_event_id IS NULL OR terminal_outcome = 'indeterminate')",
                                   intent.tool_name));
    if (legacy > 0) {
      return fail(tool_error_new("ledger_reconciliation_required", "a legacy material action requires reconciliation"));
    }
    auto open =
        ZORVIK_TRY(count(db,
                         "SELECT COUNT(*) FROM executions WHERE admission_authority_sha256 = ?1 AND tool_name = ?2"
                         " AND (terminal_event_id IS NULL OR terminal_outcome = 'indeterminate')",
                         authority, intent.tool_name));
    if (open >= policy.material_unresolved_limit) {
      return fail(
          tool_error_new("ledger_reconciliation_required", "an unresolved material action requires reconciliation"));
    }
  }
  // The window's start is inclusive and clamped to 0. An intent at 100000 with a window of 60000
  // counts executions created from 40000 on, whatever their outcome.
  auto since = ZORVIK_TRY(sqlite_timestamp(
      intent.occurred_at_ms > policy.rate_window_ms ? intent.occurred_at_ms - policy.rate_window_ms : 0));
  auto recent =
      ZORVIK_TRY(count(db,
                       "SELECT COUNT(*) FROM executions WHERE admission_authority_sha256 = ?1 AND tool_name = ?2"
                       " AND created_at_ms >= ?3",
                       authority, intent.tool_name, since));
  if (recent >= policy.rate_limit)
    return fail(tool_error_new("ledger_rate_limited", "local tool rolling rate limit reached"));
  return {};
}

}  // namespace

// These words are stored in the claims table and used to look claims up again. Changing one would
// hide the claims already stored under it, and a repeated call would be taken for a new one.
std::string_view claim_kind_word(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::request_grant_use:
      return "request_grant_use";
    case ClaimKind::approval:
      return "approval";
    case ClaimKind::sequence:
      return "sequence";
    case ClaimKind::nonce:
      return "nonce";
  }
  return "nonce";
}

// Reserved, Replay and InDoubt are all successful results, and only Reserved means that this call
// wrote a reservation. Refusals come back as errors.
Result<ReservationOutcome> reserve_local_tool_execution(const LocalToolLedger& ledger,
                                                        std::span<const LocalToolClaim> claims,
                                                        const LocalToolAuditRecord& intent,
                                                        const AdmissionPolicy& policy) {
  ZORVIK_TRY(validate_audit_record(intent));
  // Without a claim a repetition of the call could not be recognized, so an empty list is refused.
  if (claims.empty() || intent.outcome != LocalToolAuditOutcome::intent_persisted) {
    return invalid("reservation requires claims and an intent receipt");
  }
  ZORVIK_TRY(check_claims(claims, intent));
  // Serialized before the transaction to keep the write lock short; its size is also needed for
  // the capacity check.
  auto json = write_audit_record_json(intent);
  if (!json) return fail(tool_error_with_message("ledger_invalid_record", json.error().message));

  auto connection = ZORVIK_TRY(open_ledger_connection(ledger.path));
  sqlite::Database& db = connection.db();
  // Everything below is one transaction: a refusal rolls back the clock mark and the pruning too.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return sql::failure(tx.error());

  // One claim already stored is enough to stop the call, and the first match in the given order
  // decides. This comes before the clock and limit checks, so a repeated call still gets its
  // earlier receipt when new work would be refused.
  for (const LocalToolClaim& claim : claims) {
    auto found = ZORVIK_TRY(bound(db, "SELECT execution_id FROM claims WHERE kind = ?1 AND claim_sha256 = ?2",
                                  claim_kind_word(claim.kind), claim.claim_sha256));
    auto row = found.step();
    if (!row) return sql::failure(row.error());
    if (!*row) continue;
    // Copied because the view points into memory of the statement, which SQLite may release on its
    // next step or reset.
    const std::string owner(found.column_text_view(0));
    auto terminal = ZORVIK_TRY(lookup_terminal_record(db, owner));
    // With a terminal receipt the earlier result is returned. Without one the earlier execution
    // may or may not have taken effect, so the call is reported as in doubt. Nothing has been
    // written yet on either path.
    if (terminal) return ReservationOutcome(Replay{std::move(*terminal)});
    return ReservationOutcome(InDoubt{});
  }

  const std::uint64_t now = intent.occurred_at_ms;
  ZORVIK_TRY(check_clock_high_water(db, now));
  const bool pruning = prune_due(ledger.path, now);
  if (pruning) {
    ZORVIK_TRY(prune_ledger(db, now, ledger.retention_ms));
  }
  // Counts uses already stored under the same budget hash, across executions. With a limit of 3,
  // two stored uses pass and three refuse.
  for (const LocalToolClaim& claim : claims) {
    if (!claim.budget_sha256) continue;
    auto used = ZORVIK_TRY(count(db, "SELECT COUNT(*) FROM claims WHERE kind = ?1 AND budget_sha256 = ?2",
                                 claim_kind_word(ClaimKind::request_grant_use), *claim.budget_sha256));
    if (used >= *claim.budget_limit) {
      return fail(tool_error_new("request_use_limit_exhausted",
                                 "request grant lineage has exhausted its aggregate use budget"));
    }
  }
  // A receipt of 1000 bytes with two claims gives 1000 + 512 + 2 * 256 = 2024. Saturating sums
  // keep a huge size from wrapping to a small one that would pass the check.
  std::uint64_t write_bytes = saturating_add(json->size(), kReservationOverheadBytes);
  for (std::size_t i = 0; i < claims.size(); ++i) write_bytes = saturating_add(write_bytes, kClaimOverheadBytes);
  ZORVIK_TRY(check_admission_limits(connection, ledger, policy, intent, write_bytes));
  auto occurred = ZORVIK_TRY(sqlite_timestamp(now));

  // Inserted first because the rows that follow carry its execution_id. No terminal column is set,
  // and the limits recognize an unresolved execution by its missing terminal event.
  ZORVIK_TRY(run(db,
                 "INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, authority_sha256,"
                 " admission_authority_sha256, tool_name, governance_class, created_at_ms)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 intent.execution_id, intent.invocation_sha256, intent.event_id, intent.authority_sha256,
                 intent.admission_authority_sha256, intent.tool_name, intent.governance_class, occurred));
  ZORVIK_TRY(run(db,
                 "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
                 " VALUES (?1, ?2, ?3, ?4, ?5)",
                 intent.event_id, intent.execution_id, outcome_word(LocalToolAuditOutcome::intent_persisted), occurred,
                 *json));
  // A timestamp too large for SQLite is refused here, after rows were inserted; the early return
  // leaves the transaction uncommitted, so they are undone as well.
  for (const LocalToolClaim& claim : claims) {
    auto created = ZORVIK_TRY(sqlite_timestamp(claim.created_at_ms));
    auto retain = ZORVIK_TRY(sqlite_timestamp(claim.retain_until_ms));
    ZORVIK_TRY(run(db,
                   "INSERT INTO claims (kind, claim_sha256, execution_id, invocation_sha256, created_at_ms,"
                   " retain_until_ms, budget_sha256, budget_limit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   claim_kind_word(claim.kind), claim.claim_sha256, claim.execution_id, claim.invocation_sha256,
                   created, retain, claim.budget_sha256, claim.budget_limit));
  }
  // Which process owns the effect: if it ends before the terminal receipt, a later start
  // closes the execution as indeterminate instead of leaving it to block the limits.
  ZORVIK_TRY(run(db, "INSERT INTO execution_processes (execution_id, process_tag) VALUES (?1, ?2)", intent.execution_id,
                 platform::current_process_tag()));
  if (auto r = tx->commit(); !r) return sql::failure(r.error());
  // Noted only after a successful commit. Noting it earlier would make later calls skip a prune
  // that had been rolled back.
  if (pruning) note_pruned(ledger.path, now);
  return ReservationOutcome(Reserved{});
}

}  // namespace zorvik::ledger
