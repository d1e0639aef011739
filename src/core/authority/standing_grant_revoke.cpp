/*
 * Revokes a tenant's standing grant by signing a revoked copy, raising the high-water to its
 * generation and only then replacing the file. A stop between those two writes leaves a file that
 * still looks active but that verification refuses, and a later call recognises this state and
 * completes it. The outer entry checks the tenant and takes the lock before calling the locked
 * function, which does neither itself.
 */
#include "core/authority/standing_grant_revoke.h"

#include "core/authority/grant_high_water.h"
#include "core/authority/standing_grant.h"
#include "core/authority/standing_grant_load.h"

namespace zorvik::authority {

namespace {

#ifdef ZORVIK_TEST_SEAMS
std::function<void()>& high_water_observer() {
  static std::function<void()> observer;
  return observer;
}
#endif

Error write_failed(const char* message) { return tool_error_new("grant_write_failed", message); }

}  // namespace

Result<bool> revoke_standing_grant_locked(std::string_view tenant, std::uint64_t now_ms) {
  auto file = ZORVIK_TRY(read_standing_grant_at_home());
  if (!file.record) return fail(tool_error_new(kGrantMissing, "standing autonomy grant is missing"));
  const auto& path = file.path;
  auto identity = ZORVIK_TRY(load_strict_device_identity());

  StandingGrantRecord record = *file.record;
  // Revoked records are let through here so that a repeated revocation reaches the early false
  // below, with nothing written, instead of an error.
  auto verified = verify_standing_grant(record, tenant, identity, now_ms, true);
  // A revocation interrupted after its high-water write is finished here instead of failing
  // on every later run: the grant it was revoking is the one on disk.
  const bool resume = !verified && verified.error().code == kGrantRollbackDetected &&
                      standing_grant_revocation_interrupted(record, tenant, identity, now_ms);
  if (!verified && !resume) return fail(verified.error());
  if (record.revokedAtMs) return false;
  if (now_ms < record.issuedAtMs)
    return fail(tool_error_new("grant_not_yet_valid", "revocation time precedes the standing grant issue time"));

  // For an active grant of generation 3, the record's tombstone and the high-water both become 3.
  // Signing follows both assignments because the signature has to match the record as written.
  record.revokedAtMs = now_ms;
  record.tombstoneGeneration = record.generation;
  sign_standing_grant(record, identity);
  ZORVIK_TRY(write_grant_high_water(tenant, record.deviceId, identity, record.generation, now_ms));
#ifdef ZORVIK_TEST_SEAMS
  if (high_water_observer()) high_water_observer()();
#endif
  auto bytes = ZORVIK_TRY(write_standing_grant(record));
  ZORVIK_TRY(write_standing_grant_file(path, bytes, true));

  // Success rests on what is read back from disk; an error from here on does not undo the raised
  // high-water.
  auto back = ZORVIK_TRY(read_standing_grant_file(path));
  if (!back) return fail(write_failed("revoked standing grant disappeared after replacement"));
  auto again = verify_standing_grant(*back, tenant, identity, now_ms, true);
  // An absent revokedAtMs also compares unequal to now_ms, so a record that is still active fails
  // here.
  if (!again || again->revokedAtMs != now_ms)
    return fail(write_failed("revoked standing grant failed read-back verification"));
  return true;
}

Result<bool> revoke_standing_grant(std::string_view tenant, std::uint64_t now_ms) {
  ZORVIK_TRY(validate_tenant_id(tenant));
  return with_standing_grant_lock<bool>("revoke-standing-grant",
                                        [&]() -> Result<bool> { return revoke_standing_grant_locked(tenant, now_ms); });
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_revocation_high_water_observer(std::function<void()> observer) { high_water_observer() = std::move(observer); }
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
