// The start-up gate that reconciles the undo records an earlier run left behind, before the
// broker serves any call: file changes that a crash, a failed undo or the emergency stop left
// armed are restored, the displaced previous files of committed changes are cleared away,
// finished records past their retention are removed at every start (those of the active tenant
// and device; so the store holds, and each start reads, only what can still be undone), and the
// outcome goes to the audit log, which also proves the log writable.
//
// The gate fails closed and never stops the start: a failure engages the emergency stop
// (release blocked, except when only the audit log could not be written), writes one
// "[rollback-recovery] " line on standard error, tells the front end and brings the overlay
// forward.
//
// Every examination is bounded: at most 4096 store entries read (a larger store is read in
// part, and brought back within the store's bound from what was read), at most 64 unfinished
// records acted on, every manifest read bounded, the tenant marker at most 200 bytes. Finished
// history alone never stops a start, however much of it there is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/files/rollback_retention.h"

namespace zorvik::app {

inline constexpr std::size_t kMaxStartupRollbackEntries = files::kMaxRollbackStoreScan;
// More unfinished records than this stop the start: no crash leaves so many.
inline constexpr std::size_t kMaxStartupPendingRecords = 64;

struct StartupRecoveryReport {
  std::uint64_t recovered = 0;
  std::uint64_t skipped_other_identity = 0;
  std::uint64_t skipped_other_turn = 0;  // never counted at start
  std::uint64_t skipped_expired = 0;     // never counted at start
  std::uint64_t skipped_committed = 0;
  std::uint64_t skipped_restored = 0;
  std::uint64_t skipped_unarmed = 0;
  std::uint64_t skipped_non_batch = 0;  // never counted at start
  std::uint64_t skipped_legacy = 0;     // never counted at start
  std::uint64_t scanned = 0;
  bool operator==(const StartupRecoveryReport&) const = default;
};

// The ten counts under their names.
Json startup_recovery_details(const StartupRecoveryReport& report);

// The milliseconds since 1970 the retention of finished records is measured against.
using RecoveryClock = std::function<Result<std::uint64_t>()>;

// Discovery, decision, recovery and the audit record "rollback.startup_recovery"; the first
// error ends it. Records are restored when their phase is prepared, applying or restoring (the
// effect may be half done); a snapshotted record was never armed and is left as it is.
Result<StartupRecoveryReport> recover_rollback_records_at_start(const RecoveryClock& clock);

// What the gate tells the front end when it fails.
struct RecoveryGateSignals {
  std::function<void(const std::string& kind, const std::string& message)>
      diagnostic;                      // zorvik:startup-recovery-diagnostic
  std::function<void()> input_halted;  // zorvik:input-halted
  std::function<void()> summon_overlay;
};

// The whole gate: the recovery, and on failure the failure path. The recovery's result is
// returned for the caller's information only; a start always goes on.
Result<StartupRecoveryReport> run_rollback_recovery_gate(const RecoveryGateSignals& signals,
                                                         const RecoveryClock& clock);

}  // namespace zorvik::app
