/*
 * Reconciles the consent recorded in the profile with the signed grant on disk.
 * ensure_standing_mandate resolves the current grant, has one bound to another tenant or device
 * moved aside, and mints a new one only on an explicit yes, appending an audit event before and
 * after each change. The public mint and archive functions validate the tenant and take the grant
 * lock, then run a `_locked` body in which reading, checking and writing the file happen under
 * that one lock. A minted grant whose confirming event cannot be appended is revoked again, and
 * input is halted if that cannot be confirmed.
 */
#include "core/authority/standing_mandate.h"

#include <filesystem>
#include <limits>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/uuid.h"
#include "core/authority/grant_high_water.h"
#include "core/authority/profile.h"
#include "core/authority/standing_grant.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_grant_revoke.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/state_file.h"

namespace zorvik::authority {

namespace {

// Hands the append's result back because callers rely on it differently: a failed intent event
// stops the step before the grant file changes, while the failure report ignores it.
Result<void> append_mandate_event(std::string_view tenant, std::string kind, std::string severity, std::string summary,
                                  Json details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = std::move(summary);
  event.surface = "authorization";
  event.tenantId = std::string(tenant);
  event.details = std::move(details);
  return foundation::append_audit_event(std::move(event));
}

// The device identity, made when there is none, and the gates in front of creating authority.
Result<foundation::DeviceIdentity> identity_for_new_authority() {
  // The cause's own code survives only inside the message; callers see the one code
  // "device_identity_unavailable" for each failure of this step.
  auto identity = foundation::ensure_device_identity();
  if (!identity)
    return fail(tool_error_new("device_identity_unavailable",
                               "strict device identity operation failed: " + identity.error().code));
  // Both gates run before the callers read or write the grant file, so a refusal from either
  // leaves that file as it was.
  ZORVIK_TRY(check_device_authority(identity->device_id));
  ZORVIK_TRY(check_standing_authority_rotation(identity->device_id));
  return identity;
}

// The caller holds the grant lock, because the read, the tombstone check and the write below form
// a single decision. With `granted` false this cannot succeed: it ends in an error whether or not
// there was a grant to revoke.
Result<StandingGrantRecord> mint_locked(std::string_view tenant, bool granted, std::uint64_t now_ms) {
  if (!granted) {
    auto file = ZORVIK_TRY(read_standing_grant_at_home());
    if (!file.record)
      return fail(tool_error_new("authorization_denied", "the profile explicitly declined full-control authorization"));
    // If the revocation fails, its own error is returned from here, so the message below is given
    // only after the revocation went through.
    ZORVIK_TRY(revoke_standing_grant_locked(tenant, now_ms));
    return fail(tool_error_new("grant_revoked", "the profile declined full control and the standing grant is revoked"));
  }
  auto identity = ZORVIK_TRY(identity_for_new_authority());
  auto file = ZORVIK_TRY(read_standing_grant_at_home());
  // An existing record is never overwritten. One that fails verification comes back as that error,
  // which is why a foreign grant has to be archived before minting.
  if (file.record) return verify_standing_grant(*file.record, tenant, identity, now_ms, false);

  // Deleting the grant file never brings a revoked authority back.
  auto high_water = ZORVIK_TRY(read_grant_high_water(tenant, identity.device_id, identity));
  // The mere presence of a high-water record refuses the mint; its value is not compared. It is
  // asked for only when the file is absent, since an existing record has already been answered by
  // verification.
  if (high_water)
    return fail(
        tool_error_new("grant_revoked", "a monotonic deny tombstone prevents recreating deleted standing authority"));
  // Comes after the refusals, so a declined or blocked mint does not reach the creation of
  // directories.
  ZORVIK_TRY(ensure_authorization_directories(file.path));

  auto bytes = ZORVIK_TRY(write_standing_grant(new_explicit_standing_grant(tenant, identity, 1, 0, now_ms)));
  // A false result is not an error: a file was already there, was not replaced, and is the one
  // read back below.
  auto published = ZORVIK_TRY(write_standing_grant_file(file.path, bytes, false));

  // Whoever won a no-clobber race, what is on disk is what counts.
  auto back = ZORVIK_TRY(read_standing_grant_file(file.path));
  // The same absence gets two codes: after a write that published, our own file vanished; after
  // one that did not, the file that blocked us vanished.
  if (!back) {
    if (published) return fail(tool_error_new("grant_write_failed", "standing grant disappeared after publication"));
    return fail(tool_error_new("grant_write_race", "standing grant disappeared after a no-clobber race"));
  }
  // Verifies the record read back, not the one built above, so a grant written by someone else
  // passes the same checks as our own.
  return verify_standing_grant(*back, tenant, identity, now_ms, false);
}

// The caller holds the grant lock. An empty result means there was nothing to move: either no
// grant file, or one that already names this tenant and this device.
Result<std::optional<ArchivedStandingGrant>> archive_locked(std::string_view tenant, std::uint64_t now_ms) {
  auto identity = ZORVIK_TRY(identity_for_new_authority());
  auto file = ZORVIK_TRY(read_standing_grant_at_home());
  if (!file.record) return std::optional<ArchivedStandingGrant>();
  const StandingGrantRecord& previous = *file.record;
  // Both ids must match for the grant to stay. The test is repeated here under the lock because
  // the caller's earlier finding may be out of date by now.
  if (previous.tenantId == tenant && previous.deviceId == identity.device_id)
    return std::optional<ArchivedStandingGrant>();
  ArchivedStandingGrant archived;
  archived.previousTenantId = previous.tenantId;
  archived.previousDeviceId = previous.deviceId;
  archived.previousGeneration = previous.generation;
  archived.sameTenant = previous.tenantId == tenant;
  // The random part keeps two archives made in the same millisecond apart. With `now_ms` 1700 the
  // name is the grant file's name followed by ".superseded.1700.", a UUID and ".json".
  archived.archivedFileName = std::string(kStandingGrantFileName) + ".superseded." + std::to_string(now_ms) + "." +
                              random_uuid_text() + ".json";
  if (auto moved = foundation::archive_aside(file.path, file.path.parent_path() / archived.archivedFileName); !moved)
    return fail(tool_error_new("grant_io_failed", "archive foreign standing grant: " + moved.error().message));
  return std::optional<ArchivedStandingGrant>(std::move(archived));
}

Error migration_failed(std::string_view tenant, std::string_view step, const Error& cause) {
  // The audit line and the error keep only the cause's code; the log keeps what went wrong.
  diagnostic_line("mandate", std::string(step) + " failed: " + cause.code + ": " + cause.message);
  return report_mandate_migration_failure(tenant, step, cause.code);
}

}  // namespace

// Never asked and declined get separate labels although neither leads to a mint, so the audit log
// can tell them apart.
std::string_view legacy_consent_label(std::optional<bool> full_control_granted) {
  if (!full_control_granted) return "legacy_profile_full_control_null";
  return *full_control_granted ? "legacy_profile_full_control_true" : "legacy_profile_full_control_false";
}

std::string_view archive_reason(const ArchivedStandingGrant& archived) {
  // An archived grant differs in at least one id, so the same tenant means the device differs.
  // When both differ, the tenant is the reason reported.
  return archived.sameTenant ? "device_mismatch" : "tenant_mismatch";
}

Json superseded_grant_details(const ArchivedStandingGrant& a, Json extra) {
  // Keys set here replace equal ones in `extra`. The tenant and device ids enter the log only as
  // SHA-256 hashes; the generation and file name are written as they are.
  extra.update(Json{{"reason", std::string(archive_reason(a))},
                    {"previousTenantSha256", sha256_hex_text(a.previousTenantId)},
                    {"previousDeviceSha256", sha256_hex_text(a.previousDeviceId)},
                    {"previousGeneration", a.previousGeneration},
                    {"archivedFileName", a.archivedFileName}});
  return extra;
}

Result<StandingGrantRecord> mint_standing_grant(std::string_view tenant, bool granted, std::uint64_t now_ms) {
  ZORVIK_TRY(validate_tenant_id(tenant));
  return with_standing_grant_lock<StandingGrantRecord>(
      "mint-standing-grant", [&]() -> Result<StandingGrantRecord> { return mint_locked(tenant, granted, now_ms); });
}

Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant(std::string_view tenant,
                                                                            std::uint64_t now_ms) {
  ZORVIK_TRY(validate_tenant_id(tenant));
  using Out = std::optional<ArchivedStandingGrant>;
  return with_standing_grant_lock<Out>("archive-standing-grant",
                                       [&]() -> Result<Out> { return archive_locked(tenant, now_ms); });
}

// The step name becomes part of the code: "persist_migration_intent" yields
// "migration_persist_migration_intent_failed".
Error report_mandate_migration_failure(std::string_view tenant, std::string_view step, std::string_view cause_code) {
  (void)append_mandate_event(tenant, "agent.mandate.migration_failed", "warning",
                             "Legacy operator authorization migration did not complete",
                             Json{{"reason", std::string(cause_code)}, {"step", std::string(step)}});
  return tool_error_new("migration_" + std::string(step) + "_failed", std::string(cause_code));
}

Result<void> ensure_standing_mandate(std::string_view tenant, std::uint64_t now_ms) {
  auto resolved = resolve_standing_grant(tenant, now_ms);
  if (resolved) return {};
  const std::string& code = resolved.error().code;
  // A revoked or rolled-back grant is a settled state, and minting over it would undo a
  // revocation. Success from this function therefore means nothing is left to do, not that a valid
  // grant exists.
  if (code == kGrantRevoked || code == kGrantRollbackDetected) return {};
  const bool foreign = code == kGrantTenantMismatch || code == kGrantDeviceMismatch;
  if (code != kGrantMissing && !foreign)
    return fail(migration_failed(tenant, "verify_standing_mandate", resolved.error()));

  const Profile profile = load_profile();
  const std::string label(legacy_consent_label(profile.fullControlGranted));
  // The intent is logged before the file is moved; if it cannot be logged, the foreign grant stays
  // where it is.
  if (foreign) {
    if (auto ok = append_mandate_event(tenant, "agent.mandate.foreign_grant_supersede_requested", "info",
                                       "Requested superseding a standing grant bound to another principal",
                                       Json{{"basis", label}, {"deviceBound", true}});
        !ok)
      return fail(migration_failed(tenant, "persist_supersede_intent", ok.error()));
    auto archived = archive_foreign_standing_grant(tenant, now_ms);
    if (!archived) return fail(migration_failed(tenant, "supersede_foreign_grant", archived.error()));
    // Empty when the grant was gone or already matched once the lock was held; then there is no
    // outcome to log.
    if (*archived) {
      const ArchivedStandingGrant& a = **archived;
      if (auto ok = append_mandate_event(tenant, "agent.mandate.foreign_grant_superseded", "warning",
                                         "Superseded a standing grant bound to another principal on this device",
                                         superseded_grant_details(a, Json{{"basis", label}, {"deviceBound", true}}));
          !ok)
        return fail(migration_failed(tenant, "persist_supersede_outcome", ok.error()));
    }
  }

  // Full control of the computer is granted only on the owner's explicit yes: a profile that
  // declined, and one that was never asked, both leave the mandate missing.
  if (profile.fullControlGranted != true) return {};
  // As with superseding, an intent that cannot be logged stops the step before any grant is
  // created.
  if (auto ok = append_mandate_event(tenant, "agent.mandate.migration_requested", "info",
                                     "Requested one-time migration of legacy operator authorization",
                                     Json{{"basis", label}, {"deviceBound", true}});
      !ok)
    return fail(migration_failed(tenant, "persist_migration_intent", ok.error()));
  auto minted = mint_standing_grant(tenant, true, now_ms);
  if (!minted) {
    // The mint met a revoked grant or a tombstone that the first resolve did not report; this is
    // treated as settled, as above.
    if (minted.error().code == kGrantRevoked) return {};
    return fail(migration_failed(tenant, "mint_migrated_mandate", minted.error()));
  }
#ifdef ZORVIK_TEST_SEAMS
  test_seams::notify_grant_reached();
#endif
  auto migrated = append_mandate_event(tenant, "agent.mandate.migrated", "info",
                                       "Migrated legacy profile to a device-bound operator mandate",
                                       Json{{"basis", std::string(standing_grant_basis_word(minted->basis))},
                                            {"generation", minted->generation},
                                            {"deviceBound", true}});
  if (migrated) return {};

  // The grant may not stand without its record in the log: take it back, and stop everything
  // when taking it back cannot be confirmed.
  const std::uint64_t later = now_ms == std::numeric_limits<std::uint64_t>::max() ? now_ms : now_ms + 1;
  auto revoked = revoke_standing_grant(tenant, later);
  auto after = resolve_standing_grant(tenant, later);
  // The revocation must have succeeded and a fresh resolve must name it. A resolve failing for
  // another reason, such as a missing grant, does not count as proof.
  const bool taken_back =
      revoked && !after && (after.error().code == kGrantRevoked || after.error().code == kGrantRollbackDetected);
  if (!taken_back) foundation::engage_input_halt("halt engaged", false);
  return fail(migration_failed(tenant, "persist_migration_outcome", migrated.error()));
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
namespace {
// A static inside the function is constructed on first use, so a test may set the observer without
// depending on the order in which globals are initialised.
std::function<void()>& grant_reached_observer() {
  static std::function<void()> observer;
  return observer;
}
}  // namespace
void set_grant_reached_observer(std::function<void()> observer) { grant_reached_observer() = std::move(observer); }
void notify_grant_reached() {
  // Calling an empty std::function throws, so the observer is tested first.
  if (grant_reached_observer()) grant_reached_observer()();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
