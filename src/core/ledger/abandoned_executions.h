// Executions that a process reserved and never closed because it ended during the effect
// (a crash, a kill, a power cut). Left alone they would count against the unresolved limits
// for good; at start they are closed as "indeterminate" (nothing is run again), and the owner
// can later say what happened to one. Used by the application's start and by the owner's
// reconciliation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::ledger {

struct AbandonedExecutionsReport {
  std::size_t closed = 0;     // closed as indeterminate now
  std::size_t running = 0;    // left open: the process that reserved them still runs
  std::size_t unowned = 0;    // left open: no process recorded (rows migrated from older ledgers)
  std::size_t other_key = 0;  // left open: not provably of a tenant whose key was given
};

inline constexpr std::string_view kAbandonedErrorKind = "process_ended";
inline constexpr std::string_view kAbandonedSummaryCode = "abandoned_execution_closed";
inline constexpr std::string_view kOwnerResolutionSummaryCode = "owner_resolved_outcome";

// The keys under which abandoned executions may be sealed; asked for only when there is one.
using KeySource = std::function<Result<std::vector<foundation::SessionDigestKey>>()>;

// Closes every unresolved execution whose reserving process no longer runs and whose intent
// record verifies under one of the keys (the closing record is sealed under the same key, so
// a later replay check still verifies it). Each closing is its own transaction; an execution
// closed meanwhile by anyone else is skipped.
Result<AbandonedExecutionsReport> close_abandoned_executions(const LocalToolLedger& ledger, const KeySource& keys,
                                                             std::uint64_t now_ms);

// The start-up run: the ledger, and the key of the saved account's tenant on this device
// (read only when something is to be closed). Without a device identity or a saved account
// nothing can be sealed, and nothing is closed.
Result<AbandonedExecutionsReport> close_abandoned_executions_at_start();

// An execution whose outcome nobody knows: its terminal record says "indeterminate". Until the
// owner says what happened, a material tool stays blocked for the authority that ran it.
struct IndeterminateExecution {
  std::string execution_id;
  std::string tool_name;
  std::uint64_t closed_at_ms = 0;  // when it was closed as indeterminate
  std::string reason;              // the closing record's error kind (e.g. "process_ended"), or ""
};

// The most that one listing gives, oldest first.
inline constexpr std::size_t kIndeterminateListLimit = 200;

// The executions whose terminal outcome is "indeterminate", oldest first, at most
// kIndeterminateListLimit. A stored record that does not read is "ledger_corrupt".
Result<std::vector<IndeterminateExecution>> list_indeterminate_executions(const LocalToolLedger& ledger);

// The key of the saved account's tenant on this device (none without a device identity or a
// saved account): what this device's own executions are sealed under.
Result<std::vector<foundation::SessionDigestKey>> saved_account_keys();

// The owner's answer for an execution left "indeterminate": `outcome` completed or failed.
// The stored indeterminate record must verify under `key`. Afterwards the execution no
// longer blocks its tool (see record_owner_resolution).
Result<void> resolve_indeterminate_execution(const LocalToolLedger& ledger, const foundation::SessionDigestKey& key,
                                             std::string_view execution_id, LocalToolAuditOutcome outcome,
                                             std::uint64_t now_ms);

}  // namespace zorvik::ledger
