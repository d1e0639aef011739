// Loading the standing grant under the process-wide lock, the device-authority gate in front of
// it and the check that a grant verified earlier is still the one on disk. Used by turn
// admission, the broker before each effect, request grants and the revocation.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/authority/standing_grant.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/device_rotation.h"
#include "platform/runtime.h"

namespace zorvik::authority {

// The one process-wide lock around every read-modify-write of the standing grant file and its
// high-water. It guards no data of its own; nothing takes it twice or takes another lock under it.
std::mutex& standing_grant_lock();

struct LoadedStandingGrant {
  StandingGrantRecord record;
  foundation::DeviceIdentity identity;  // the identity the record was verified against
};

// The strict device identity, or "device_identity_unavailable" naming the reader's code.
Result<foundation::DeviceIdentity> load_strict_device_identity();
// Refuses device authority while a rotation is open ("security_rotation_required") and for a
// device the deny store lists ("device_authority_permanently_denied").
Result<void> check_device_authority(std::string_view device_id);
// The stricter gate in front of creating standing authority: any rotation journal refuses it,
// a committed one that moved to this device until the owner onboards it again.
Result<void> check_standing_authority_rotation(std::string_view device_id);
Result<void> check_standing_authority_rotation(std::string_view device_id,
                                               const foundation::RotationJournalReader& read_journal);

// The verified, active standing grant of the tenant on this device. The caller holds the lock.
Result<LoadedStandingGrant> load_standing_grant(std::string_view tenant, std::uint64_t now_ms);
// The tenant checked, then the lock taken around `load_standing_grant`. From a shared runtime
// worker the locked part runs on the blocking pool, so that no worker waits on the lock.
Result<StandingGrantRecord> resolve_standing_grant(std::string_view tenant, std::uint64_t now_ms);

// "standing_grant_stale" unless the two records agree in every field, signature included.
Result<void> check_standing_grant_unchanged(const StandingGrantRecord& earlier, const StandingGrantRecord& now);

// Runs `fn` with the lock held; from a shared runtime worker it runs on the blocking pool.
template <typename T>
Result<T> with_standing_grant_lock(std::string task_name, std::function<Result<T>()> fn) {
  auto out = platform::run_blocking_section<Result<T>>(std::move(task_name), [&]() -> Result<T> {
    std::lock_guard lock(standing_grant_lock());
    return fn();
  });
  if (!out) return fail(tool_error_new("grant_io_failed", "standing grant task ended without a result"));
  return std::move(*out);
}

}  // namespace zorvik::authority
