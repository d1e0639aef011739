// The steps of a device identity rotation, each safe to run again after a crash inside it: the
// authorities of the retired device taken away (full control switched off, the standing grant
// revoked and moved aside, the cached account authority dropped, the account credential deleted),
// the document index purged while its exposure latch stays armed, a fresh identity staged beside
// the active one and swapped in, every store validated again (which destroys the set-aside old
// key) and the latch cleared. The rotation transaction (rotation.h) calls them in its phases.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/device_rotation.h"

namespace zorvik::vault {

// Full control off in the profile (its consent time stamped now, savedAt only when absent),
// written and read back. Errors have the code "io".
Result<void> disable_full_control_profile();

// Revokes the standing grant of the journal's tenant and moves it to
// "operator-autonomy-grant.rotation-<transaction>.archived" beside it (never over an existing
// entry: then the revoked file stays, for the resumed rotation to delete), all under the standing
// grant lock; then empties the cached authority and deletes the account credential. A grant file
// present while the active identity is not the journal's old device is "rotation_device_mismatch".
Result<void> invalidate_rotation_authorities(const foundation::RotationJournal& journal);

// Deletes a standing grant file that reappeared after the authorities were invalidated (restored
// from a backup, say); a missing file is fine, another failure is "grant_io_failed".
Result<void> remove_restored_standing_grant();

// Empties the process's cached account authority. Cannot fail.
void clear_cached_tool_authority();

// Deletes the account's bearer credential from the credential store; a missing one counts as
// deleted. A store failure is "credential_invalidation_failed".
Result<void> invalidate_account_credential();

// Purges the index again; the armed latch is what this step expects. No index database, or a
// purge that finds no latch, is "security_rotation_required" with the exposure message.
Result<void> purge_rotation_exposure();

struct StagedIdentity {
  std::string transaction_id;
  foundation::DeviceIdentity identity;
  std::filesystem::path path;
};

// ".device-identity.rotation-<transaction>.staged" beside the identity file: read back when it
// exists (so a repeated call gives the same key pair), else a fresh key pair written there
// owner-only and never over an existing entry.
Result<StagedIdentity> stage_rotation_identity(std::string_view transaction_id);

// Sets the active identity aside as "device-identity.rotation-<transaction>.archived" and moves
// the staged one into its place, each rename refusing to replace an entry and followed by a sync
// of the folder. An active identity that already is the staged one is success; one that is
// neither the staged nor the old one is "rotation_identity_changed".
Result<void> activate_rotation_identity(const StagedIdentity& staged, std::string_view old_device_id);

// The folder must be a real directory (looked at without following a link); else
// "rotation_identity_parent_untrusted".
Result<void> check_identity_parent_dir(const std::filesystem::path& folder);

// Verifies the end state before the rotation may finish, failing closed on each finding: the
// active identity is the journal's new one, the old device is denied (a deny store read error is
// returned plainly), the set-aside old identity is deleted, full control is off, the latch is
// still armed and no standing grant file exists.
Result<void> validate_rotation_stores(const foundation::RotationJournal& journal);

// Deletes the latch row, truncates the write-ahead log and checks that the latch reads cleared.
Result<void> clear_rotation_latch();

// The crash points of the steps, numbered after the state-file ones by the tests.
enum class RotationStepPoint : int {
  grant_archived,
  restored_grant_removed,
  old_identity_set_aside,
  staged_identity_activated,
  archived_identity_removed,
  latch_row_deleted,
};

}  // namespace zorvik::vault

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::vault::test_seams {

// Called after each durable change of the steps and of the transaction; none to stop.
void set_rotation_step_observer(std::function<void(RotationStepPoint)> observer);

}  // namespace zorvik::vault::test_seams
#endif
