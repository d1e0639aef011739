// The device identity rotation as one forward-only transaction over its sealed journal: every
// step is recorded as done before the next starts, a recorded step is never undone, and a
// rotation interrupted anywhere is resumed from its journal by the start-up recovery (or by the
// tool, called again with the very approval the journal was made from). Every failure after the
// old device was denied engages the emergency stop, and the end state keeps it engaged: the
// owner must onboard the device again before releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/device_rotation.h"

namespace zorvik::vault {

// Runs the journal's remaining steps (updating it in place) up to "committed". On resume the
// steps already passed are asserted again: full control off, the cached authority dropped, the
// credential deleted, a reappeared grant file deleted and the index purged.
Result<void> run_device_identity_rotation(foundation::RotationJournal& journal);

inline constexpr std::string_view kRotationPendingReason = "a device identity rotation is pending and is being resumed";
inline constexpr std::string_view kRotationCommittedReason =
    "a device identity rotation was committed; release the halt after re-onboarding";

// What the start-up recovery found and did.
enum class RotationStartup : std::uint8_t { no_journal, committed_in_place, resumed_and_committed };

// The start-up step, run before the broker serves any call: no journal does nothing; a committed
// one engages the stop (release allowed) at every start; a pending one engages it and is resumed.
// A journal that cannot be read, or a resume that fails, is the error (the stop engaged).
Result<RotationStartup> recover_device_rotation_at_start();

// The approval the broker captured before the owner's step-up.
struct DeviceRotationPreflight {
  std::uint32_t version = 1;
  std::string transactionId;
  std::string tenantId;
  std::string principalId;
  std::string oldDeviceId;
  std::string oldDeviceSha256;
  std::int64_t latchRecordedAt = 0;
  std::string latchProofSha256;
  std::string argsSha256;
  std::uint64_t expiresAtMs = 0;
  std::uint32_t useLimit = 1;
};

struct RotationResult {
  std::string transactionId;
  std::string oldDeviceSha256;
  std::string newDeviceId;
  std::string newDeviceSha256;
  std::string phase;
  bool reonboardingRequired = true;
  bool globalHaltReleased = false;
};

// Checks the approval again, compares it with the durable journal, starts a new rotation (a
// committed journal of another transaction moved aside first) or resumes the pending one it
// belongs to, and runs the transaction. Refusals before the journal is written leave the stop
// as it was; from then on every outcome leaves it engaged.
Result<RotationResult> execute_rotate_device_identity(const DeviceRotationPreflight& preflight);

// The tool's output object, members sorted by name.
Json write_rotation_result(const RotationResult& result);

}  // namespace zorvik::vault
