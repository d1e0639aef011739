// Storing audit records in the ledger, closing an execution with its one terminal receipt,
// and reading that receipt back. Used by the dispatch's audit appends, by the reservation's
// replay check, by channel replies and by the start-up closing of abandoned executions.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::ledger {

// Validates and stores the record in one transaction. A terminal outcome (completed, failed,
// indeterminate) also closes its execution, which must have been reserved and not closed
// yet ("already_exists", "terminal receipt is missing an intent or already exists"); an event
// id that is already stored is "already_exists" too. Nothing is stored on any failure.
Result<void> record_terminal_receipt(const LocalToolLedger& ledger, const LocalToolAuditRecord& record);

// The same for the record of a call's attempt (outcome attempted, anything else is
// "ledger_invalid_record"): committed at once, so that every reader sees it and a killed process
// keeps it, but the log is synced by the ledger's next commit rather than by this one. The
// log is written in order and each sync covers everything before it, so after a power cut the
// attempt is there whenever anything the call recorded later is: only an attempt that nothing
// followed can be lost with it, and no effect runs before the call's reservation commits and
// syncs.
Result<void> record_attempt(const LocalToolLedger& ledger, const LocalToolAuditRecord& record);

// The owner's word on an execution whose outcome was unknown: stores the record (outcome
// completed or failed) and makes it the execution's terminal receipt in place of the
// "indeterminate" one, which stays among the audit events. Only an execution whose terminal
// outcome is "indeterminate" can be resolved so ("already_exists", "execution is not
// indeterminate" otherwise); resolved, it no longer blocks its tool and is pruned like any
// finished execution.
Result<void> record_owner_resolution(const LocalToolLedger& ledger, const LocalToolAuditRecord& record);

// The execution's terminal record; none when it has none or does not exist. A stored text
// that does not read is "ledger_corrupt". The record's integrity is not checked here: a caller
// that acts on it checks it under its key.
Result<std::optional<LocalToolAuditRecord>> lookup_terminal_receipt(const LocalToolLedger& ledger,
                                                                    std::string_view execution_id);
// The same on an open connection (inside the caller's transaction).
Result<std::optional<LocalToolAuditRecord>> lookup_terminal_record(const sqlite::Database& db,
                                                                   std::string_view execution_id);

}  // namespace zorvik::ledger
