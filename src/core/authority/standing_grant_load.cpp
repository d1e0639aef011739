/*
 * Turns the grant file on disk into a verified record for one tenant, stopping at the first check
 * that fails. Control runs from the tenant check through the lock to the device gate, the path and
 * file reads and the verification. The rotation journal gate stands apart: the load does not call
 * it, so code that creates standing authority has to call it itself.
 */
#include "core/authority/standing_grant_load.h"

#include "core/authority/standing_grant.h"
#include "core/foundation/device_rotation.h"

namespace zorvik::authority {

using foundation::DeviceIdentity;

// The function-local static is built once, on first use, even under concurrent calls. std::mutex
// is not recursive, so code already holding it must call load_standing_grant, not
// resolve_standing_grant.
std::mutex& standing_grant_lock() {
  static std::mutex lock;
  return lock;
}

// A reader failure comes out under one code; the reader's own code survives only inside the
// message.
Result<DeviceIdentity> load_strict_device_identity() {
  auto identity = foundation::load_device_identity();
  if (!identity)
    return fail(tool_error_with_message("device_identity_unavailable",
                                        "strict device identity operation failed: " + identity.error().code));
  return identity;
}

Result<void> check_device_authority(std::string_view device_id) {
  if (foundation::rotation_pending())
    return fail(tool_error_new("security_rotation_required",
                               "device authority is disabled while security rotation is pending"));
  // A failed deny lookup is returned as an error, so it refuses the device rather than letting it
  // through.
  auto denied = ZORVIK_TRY(foundation::is_device_denied(device_id));
  if (denied)
    return fail(tool_error_new("device_authority_permanently_denied",
                               "this device identity was permanently denied by security rotation"));
  return {};
}

Result<void> check_standing_authority_rotation(std::string_view device_id) {
  return check_standing_authority_rotation(device_id, foundation::read_rotation_journal_view);
}

Result<void> check_standing_authority_rotation(std::string_view device_id,
                                               const foundation::RotationJournalReader& read_journal) {
  auto journal = ZORVIK_TRY(read_journal());
  if (!journal) return {};
  // With a journal committed to device B, B is told to re-onboard; another device, or another
  // phase, gets security_rotation_required.
  if (journal->phase == "committed" && journal->new_device_id == device_id)
    return fail(tool_error_new("security_reonboarding_required",
                               "automatic standing authority is disabled after device rotation; explicit trusted "
                               "re-onboarding is required"));
  return fail(
      tool_error_new("security_rotation_required", "standing authority is disabled while device rotation is pending"));
}

Result<LoadedStandingGrant> load_standing_grant(std::string_view tenant, std::uint64_t now_ms) {
  auto first = ZORVIK_TRY(load_strict_device_identity());
  ZORVIK_TRY(check_device_authority(first.device_id));
  auto path = ZORVIK_TRY(standing_grant_path());
  ZORVIK_TRY(inspect_grant_path(path));
  auto record = ZORVIK_TRY(read_standing_grant_file(path));
  if (!record) return fail(tool_error_new(kGrantMissing, "standing autonomy grant is missing"));
  // Read again: the grant is verified against the identity as it is after the file was read.
  auto identity = ZORVIK_TRY(load_strict_device_identity());
  // The false refuses a grant already marked revoked; the revocation passes true so that it can
  // see one.
  auto verified = verify_standing_grant(*record, tenant, identity, now_ms, false);
  if (!verified) {
    // A revocation that stopped after raising the high-water left its grant revoked in effect.
    if (verified.error().code == kGrantRollbackDetected &&
        standing_grant_revocation_interrupted(*record, tenant, identity, now_ms))
      return fail(tool_error_new(kGrantRevoked, "standing autonomy grant has been revoked"));
    return fail(verified.error());
  }
  return LoadedStandingGrant{std::move(*verified), std::move(identity)};
}

Result<StandingGrantRecord> resolve_standing_grant(std::string_view tenant, std::uint64_t now_ms) {
  ZORVIK_TRY(validate_tenant_id(tenant));
  return with_standing_grant_lock<StandingGrantRecord>("resolve-standing-grant", [&]() -> Result<StandingGrantRecord> {
    auto loaded = ZORVIK_TRY(load_standing_grant(tenant, now_ms));
    return std::move(loaded.record);
  });
}

// A revocation in between keeps the generation but sets revokedAtMs and signs again, so comparing
// generations alone would miss it.
Result<void> check_standing_grant_unchanged(const StandingGrantRecord& earlier, const StandingGrantRecord& now) {
  if (earlier != now)
    return fail(
        tool_error_new("standing_grant_stale", "verified standing-grant handle no longer matches durable state"));
  return {};
}

}  // namespace zorvik::authority
