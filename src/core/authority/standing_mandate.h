// The standing mandate's life cycle: the owner's consent in the profile brought into line with the
// signed standing grant once, a grant of another tenant or device moved aside, and the minting
// and archiving routines under the grant lock. Used by turn admission and the consent command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/standing_grant.h"

namespace zorvik::authority {

// What the profile's `fullControlGranted` says: "legacy_profile_full_control_true", "..._false"
// or "..._null".
std::string_view legacy_consent_label(std::optional<bool> full_control_granted);

struct ArchivedStandingGrant {
  std::string previousTenantId;
  std::string previousDeviceId;
  std::uint64_t previousGeneration = 0;
  std::string archivedFileName;
  bool sameTenant = false;  // then the reason is "device_mismatch", else "tenant_mismatch"
};
std::string_view archive_reason(const ArchivedStandingGrant& archived);
// The details of an "agent.mandate.foreign_grant_superseded" event: what it says of the archived
// grant, with the caller's own keys added.
Json superseded_grant_details(const ArchivedStandingGrant& archived, Json extra);

// Brings the standing grant into line with the profile before a turn. A valid, revoked or
// rolled-back grant is left alone; a missing one is minted only when the profile records the
// owner's consent: without it (declined or never asked) nothing is created and effects that
// need standing authority are refused until the owner consents. Failures are audited and come
// back as "migration_<step>_failed" with the cause's code as the message.
Result<void> ensure_standing_mandate(std::string_view tenant, std::uint64_t now_ms);

inline constexpr std::string_view kAuthorizationDenied = "authorization_denied";

// With consent: the valid grant, a first one minted (no-clobber) when none exists, or
// "grant_revoked" for a revoked grant or a deny tombstone. Declined: "authorization_denied"
// without a grant, or the existing grant revoked and "grant_revoked". Takes the grant lock.
Result<StandingGrantRecord> mint_standing_grant(std::string_view tenant, bool granted, std::uint64_t now_ms);

// Moves a grant of another tenant or device aside under an archive name in the same folder;
// none when there is none. Takes the grant lock.
Result<std::optional<ArchivedStandingGrant>> archive_foreign_standing_grant(std::string_view tenant,
                                                                            std::uint64_t now_ms);

// Audits "agent.mandate.migration_failed" (an append failure is ignored) and returns
// "migration_<step>_failed" with `cause_code` as the message.
Error report_mandate_migration_failure(std::string_view tenant, std::string_view step, std::string_view cause_code);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Called once a grant has been minted or re-enabled, before the event that confirms it.
void set_grant_reached_observer(std::function<void()> observer);
void notify_grant_reached();
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
