// Reserving a tool execution in the ledger before it has any effect: the intent, the
// execution row and the call's claims are stored together or not at all, after the replay,
// clock, budget, capacity, unresolved and rate checks. Used by the broker's dispatch and by
// the channel replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::ledger {

enum class ClaimKind { request_grant_use, approval, sequence, nonce };
std::string_view claim_kind_word(ClaimKind kind);

// One claim: each (kind, claim_sha256) may exist once in the whole ledger, so the call that
// makes it can never be reserved twice.
struct LocalToolClaim {
  ClaimKind kind = ClaimKind::nonce;
  std::string claim_sha256;
  std::string execution_id;       // the intent record's executionId
  std::string invocation_sha256;  // the intent record's invocationSha256
  // request_grant_use only: the lineage's aggregate use budget and its size, both or neither.
  std::optional<std::string> budget_sha256;
  std::optional<std::uint32_t> budget_limit;
  std::uint64_t created_at_ms = 0;
  std::uint64_t retain_until_ms = 0;  // later than created_at_ms
  std::uint32_t version = 1;
};

// A tool's admission numbers (from its catalogue entry).
struct AdmissionPolicy {
  std::uint32_t requires_reconciliation = 0;  // bit 0
  std::uint32_t material_unresolved_limit = 0;
  std::uint64_t rate_window_ms = 0;
  std::uint32_t rate_limit = 0;
};

// The claims and the intent are stored.
struct Reserved {};
// A claim of the call belongs to an execution that has its terminal receipt (given here).
struct Replay {
  LocalToolAuditRecord terminal;
};
// A claim of the call belongs to an execution that has no terminal receipt yet.
struct InDoubt {};
using ReservationOutcome = std::variant<Reserved, Replay, InDoubt>;

// Checks and stores a reservation; `intent.occurred_at_ms` is the time every check uses, so
// a caller (or a test) decides the clock. Refusals: "ledger_invalid_record",
// "ledger_invalid_key", "ledger_clock_rollback", "request_use_limit_exhausted",
// "ledger_capacity_exceeded", "ledger_unresolved_limit", "ledger_reconciliation_required",
// "ledger_rate_limited", "ledger_unavailable". Whatever the answer other than Reserved,
// every table is left as it was (also the clock mark and the pruning, which share the
// transaction).
Result<ReservationOutcome> reserve_local_tool_execution(const LocalToolLedger& ledger,
                                                        std::span<const LocalToolClaim> claims,
                                                        const LocalToolAuditRecord& intent,
                                                        const AdmissionPolicy& policy);

inline constexpr std::uint64_t kClockRollbackToleranceMs = 300000;
inline constexpr std::uint64_t kClaimRetentionMs = 604800000;

}  // namespace zorvik::ledger
