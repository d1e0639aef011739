/*
 * Carries out the single steps of a device identity rotation on the stores they touch: the
 * profile, the standing grant, the account credential, the index database and the identity folder.
 * The steps share no state in memory; what links them is on disk, mainly file names that carry the
 * transaction id, by which a repeated step finds what an earlier run left. The order matters: an
 * identity is staged before it is activated, validation deletes the archived old one, and the
 * latch, which both purge and validation need, is cleared last. Steps that write a profile, an
 * identity or the latch read it back before they succeed.
 */
#include "core/vault/rotation_steps.h"

#include <cerrno>

#include "base/clock.h"
#include "base/uuid.h"
#include "core/archivon/index_db.h"
#include "core/authority/profile.h"
#include "core/authority/standing_grant.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_grant_revoke.h"
#include "core/foundation/audit.h"
#include "core/foundation/cached_authority_credential.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"

namespace zorvik::vault {

namespace fs = std::filesystem;
using foundation::RotationJournal;

namespace {

#ifdef ZORVIK_TEST_SEAMS
// A local static returned by reference, so the setter and the step reports share one observer,
// created on first use.
std::function<void(RotationStepPoint)>& rotation_step_observer() {
  static std::function<void(RotationStepPoint)> observer;
  return observer;
}
#endif

// Called right after a change has been made, which lets a test stop or look at the exact point
// between two changes. Without the test seams the body is empty and the parameter unused.
void rotation_step_done([[maybe_unused]] RotationStepPoint point) {
#ifdef ZORVIK_TEST_SEAMS
  // The observer is tested first because calling an empty std::function throws.
  if (rotation_step_observer()) rotation_step_observer()(point);
#endif
}

// Used both when the latch is missing although the purge needs it and when it is still there after
// being cleared.
Error rotation_exposure_error() {
  return tool_error_new(archivon::kRotationRequiredCode, archivon::kRotationExposureMessage);
}

// Links are followed, so a link whose target is gone reads as absent, as does any path that cannot
// be described.
bool rotation_path_exists(const fs::path& path) { return platform::describe_path(path, /*follow=*/true).has_value(); }

// The identity file's folder, checked, and the name of the identity file in it.
struct IdentityFolder {
  // Kept apart from the file name because the staged and archived identities are siblings of the
  // active file, and renames within one folder need no copy.
  fs::path folder;
  std::string active_name;
};

// Only staging passes create. Activation and validation come later, when the folder must already
// exist, so for them a missing one is an error.
Result<IdentityFolder> rotation_identity_folder(bool create) {
  auto home = ZORVIK_TRY(foundation::require_home_dir());
  const fs::path active = foundation::device_identity_path(home);
  if (!active.has_parent_path() || active.parent_path().empty())
    return fail(tool_error_new("identity_path", "device identity has no parent"));
  const fs::path folder = active.parent_path();
  // Created before the check, so a folder made just now goes through the same check as an old one.
  if (create) {
    if (auto made = platform::create_private_directories(folder); !made)
      return fail(tool_error_io("create identity parent", made.error()));
  }
  ZORVIK_TRY(check_identity_parent_dir(folder));
  return IdentityFolder{folder, active.filename().string()};
}

// Activation writes this name and validation deletes it, so both must build it here. Transaction T
// gives "device-identity.rotation-T.archived".
std::string archived_identity_name(std::string_view transaction_id) {
  return "device-identity.rotation-" + std::string(transaction_id) + ".archived";
}

// A durable step on the identity's folder that failed, worded as the identity's other failures.
Error identity_step_error(std::string_view context, const Error& failed) {
  return tool_error_with_message("io", std::string(context) + ": " + failed.message);
}

// The same for the standing grant's folder.
Error grant_step_error(std::string_view context, const Error& failed) {
  return tool_error_with_message("grant_io_failed", std::string(context) + ": " + failed.message);
}

// The open handle lets activation look names up inside this one folder rather than resolve the
// whole path again.
Result<platform::FileHandle> open_identity_folder(const fs::path& folder) {
  auto handle = platform::open_directory(folder);
  if (!handle) return fail(tool_error_io("inspect rotation identity parent", handle.error()));
  return std::move(*handle);
}

// Runs one step of the store validation: an error fails the rotation closed with its own words.
Result<void> closed_on_error(const RotationJournal& journal, const Result<void>& step) {
  if (step) return {};
  return fail(foundation::fail_rotation_closed(journal, step.error().code, step.error().message));
}

}  // namespace

// Turns full control off and proves it from the file: writes the profile, reads it again from disk
// and fails if the flag is still on. Running it on a profile that is already off writes the same
// state again with a new time.
Result<void> disable_full_control_profile() {
  auto path = ZORVIK_TRY(authority::profile_path());
  if (!path.has_parent_path() || path.parent_path().empty())
    return fail(tool_error_io_text("rotation profile has no parent"));
  // Refuses a link or a file in place of the folder. A parent that cannot be described passes
  // here, and the write below has to deal with it.
  if (auto parent = platform::describe_path(path.parent_path(), /*follow=*/false);
      parent && parent->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_io_text("rotation profile parent must be a regular non-link directory"));

  // The whole profile is loaded and written back so that the other settings survive; only the flag
  // and its times change.
  authority::Profile profile = authority::load_profile();
  profile.fullControlGranted = false;
  // The time is renewed although the flag goes off, so it marks this change and not the earlier
  // grant.
  profile.fullControlGrantedAt = foundation::now_rfc3339_millis();
  if (!profile.savedAt) profile.savedAt = foundation::now_rfc3339_millis();
  ZORVIK_TRY(authority::write_profile_file(profile));

  auto text = authority::read_profile_text(path);
  if (!text) return fail(tool_error_io_text("read rotation-disabled profile: " + text.error().message));
  auto back = authority::read_profile(*text);
  if (!back) return fail(tool_error_io_text("parse rotation-disabled profile: " + back.error().message));
  // A profile without the flag counts as off.
  if (back->fullControlGranted.value_or(false))
    return fail(tool_error_io_text("security rotation profile disable failed read-back"));
  return {};
}

// Revokes and archives the standing grant if there is one, then drops the cached authority and the
// stored credential in any case. A repeat after the archive finds no grant file and goes straight
// to the credentials.
Result<void> invalidate_rotation_authorities(const RotationJournal& journal) {
  const std::uint64_t now = current_time_ms();
  // The ids are checked before use: the tenant id goes to the revocation, the device id is
  // compared with the identity on disk, and the transaction id becomes part of a file name.
  ZORVIK_TRY(authority::validate_tenant_id(journal.tenantId));
  ZORVIK_TRY(authority::validate_grant_device_id(journal.oldDeviceId));
  ZORVIK_TRY(authority::validate_grant_uuid(journal.transactionId, "rotation transaction"));
  auto grant_path = ZORVIK_TRY(authority::standing_grant_path());
  ZORVIK_TRY(authority::inspect_grant_path(grant_path));

  if (rotation_path_exists(grant_path)) {
    auto identity = ZORVIK_TRY(authority::load_strict_device_identity());
    // The grant is revoked only while the old identity is the active one. Any other id means the
    // device changed outside this rotation.
    if (identity.device_id != journal.oldDeviceId)
      return fail(
          tool_error_new("rotation_device_mismatch", "standing authority invalidation observed a different device"));
    // Revocation and move share one hold of the grant lock, so another holder of it cannot act
    // between them.
    auto archived =
        ZORVIK_TRY(authority::with_standing_grant_lock<bool>("rotation-revoke-grant", [&]() -> Result<bool> {
          // Revoked before it is moved, so the archived copy is already a revoked grant.
          ZORVIK_TRY(authority::revoke_standing_grant_locked(journal.tenantId, now));
          const fs::path archive =
              grant_path.parent_path() / ("operator-autonomy-grant.rotation-" + journal.transactionId + ".archived");
          // Never over an existing entry: with the archive name taken the revoked file stays where it
          // is, and the resumed rotation deletes it.
          if (auto moved = foundation::archive_aside(grant_path, archive); !moved) {
            if (moved.error().code == foundation::kExists) return false;
            return fail(grant_step_error("archive standing grant for rotation", moved.error()));
          }
          return true;
        }));
    // Reported only for a real move; with the archive name already taken the lambda returns false
    // and nothing was archived.
    if (archived) rotation_step_done(RotationStepPoint::grant_archived);
  }
  clear_cached_tool_authority();
  return invalidate_account_credential();
}

// Deletes a grant file that turned up again after the rotation had dealt with it. It is neither
// revoked nor archived, and finding no file is a success.
Result<void> remove_restored_standing_grant() {
  auto grant_path = ZORVIK_TRY(authority::standing_grant_path());
  ZORVIK_TRY(authority::inspect_grant_path(grant_path));
  auto removed = foundation::remove_durably(grant_path);
  if (!removed) return fail(grant_step_error("remove restored standing authority during rotation", removed.error()));
  if (!*removed) return {};
  // Reached only when a file was really deleted, so the observer does not fire on the common empty
  // case.
  rotation_step_done(RotationStepPoint::restored_grant_removed);
  return {};
}

// Has no failure to report, so callers go straight on to the stored credential, which can fail.
void clear_cached_tool_authority() { foundation::clear_cached_authority_credential(); }

// Gives any deletion failure one fixed code, with the store's own text kept in the message.
Result<void> invalidate_account_credential() {
  if (auto deleted = foundation::delete_os_credential(foundation::bearer_target()); !deleted)
    return fail(tool_error_with_message("credential_invalidation_failed",
                                        "invalidate local-tool registration credential: " + deleted.error().message));
  return {};
}

// Success is read the other way round here: the purge is expected to answer with the
// rotation-required code, which shows that the latch still stands. A plain success means there was
// no latch and becomes an error, and any other error is passed on as it is.
Result<void> purge_rotation_exposure() {
  auto path = ZORVIK_TRY(archivon::archivon_db_path());
  // A missing database cannot hold the latch, so it is refused before anything is opened.
  if (!rotation_path_exists(path)) return fail(rotation_exposure_error());
  auto db = ZORVIK_TRY(archivon::open_archivon_db(path));
  ZORVIK_TRY(archivon::init_archivon_schema(db));
  auto purged = archivon::purge_exposed_device_identity(db);
  if (purged) return fail(rotation_exposure_error());  // no latch: the exposure was cleared outside
  if (purged.error().code == archivon::kRotationRequiredCode) return {};
  return fail(purged.error());
}

// Returns the identity staged for this transaction, making it on the first call. Later calls with
// the same id read the same file, so a resumed rotation keeps its key pair and device id.
Result<StagedIdentity> stage_rotation_identity(std::string_view transaction_id) {
  if (!parse_uuid(transaction_id) || transaction_id.size() != 36)
    return fail(tool_error_new("rotation_transaction_invalid", "rotation transaction id must be a UUID"));
  auto folder = ZORVIK_TRY(rotation_identity_folder(/*create=*/true));
  const fs::path staged = folder.folder / (".device-identity.rotation-" + std::string(transaction_id) + ".staged");
  if (rotation_path_exists(staged)) {
    // An existing file that fails the strict read is an error; it is not replaced, because the
    // journal may already name its id.
    auto existing = ZORVIK_TRY(foundation::read_device_identity_strict(staged));
    return StagedIdentity{std::string(transaction_id), std::move(existing), staged};
  }
  const foundation::DeviceKeyPair pair = foundation::generate_device_keypair();
  auto written = ZORVIK_TRY(foundation::write_device_identity(staged, pair));
  // The identity returned is the one read from disk, not the one in memory, so the id bound in the
  // journal is known to be readable from the file.
  auto back = ZORVIK_TRY(foundation::read_device_identity_strict(staged));
  if (back.device_id != written.device_id)
    return fail(tool_error_new("rotation_stage_verify_failed", "staged device identity read-back changed"));
  return StagedIdentity{std::string(transaction_id), std::move(back), staged};
}

// Swaps the identities in two moves, old one aside and then staged one in, and can continue from
// any point between them. With the fresh id already active it has nothing to do; with no active
// file the old one was set aside earlier and only the second move is left.
Result<void> activate_rotation_identity(const StagedIdentity& staged, std::string_view old_device_id) {
  auto folder = ZORVIK_TRY(rotation_identity_folder(/*create=*/false));
  auto handle = ZORVIK_TRY(open_identity_folder(folder.folder));
  const fs::path active = folder.folder / folder.active_name;
  const std::string archive = archived_identity_name(staged.transaction_id);
  const std::string& fresh_id = staged.identity.device_id;

  if (rotation_path_exists(active)) {
    auto current = ZORVIK_TRY(foundation::read_device_identity_strict(active));
    if (current.device_id == fresh_id) return {};
    // Only the old or the fresh identity may be found here; a third one is left untouched.
    if (current.device_id != old_device_id)
      return fail(tool_error_new("rotation_identity_changed",
                                 "active device identity changed outside the rotation transaction"));
    // With the archive already present the old identity is kept there, so the active copy is a
    // duplicate and is deleted instead of moved over the archive.
    if (platform::describe_entry(handle, archive)) {
      auto removed = foundation::remove_durably(active);
      if (!removed) return fail(identity_step_error("remove duplicate old identity", removed.error()));
      // The file was read a moment ago, so finding nothing to delete means it vanished in between,
      // and that is reported as a missing file.
      if (!*removed) return fail(tool_error_io("remove duplicate old identity", platform::os_error(ENOENT)));
    } else if (auto moved = foundation::archive_aside(active, folder.folder / archive); !moved) {
      return fail(identity_step_error("archive old identity", moved.error()));
    }
    rotation_step_done(RotationStepPoint::old_identity_set_aside);
  }

  // Looked up by name inside the opened folder, so a lost staged file gets its own error instead
  // of a general move failure.
  const std::string staged_name = staged.path.filename().string();
  if (!platform::describe_entry(handle, staged_name))
    return fail(tool_error_new("rotation_stage_missing", "staged device identity is unavailable"));
  // The move does not replace an existing entry, so an identity that appears at the active path in
  // the meantime makes it fail.
  if (auto moved = foundation::archive_aside(staged.path, active); !moved)
    return fail(identity_step_error("activate staged identity", moved.error()));
  rotation_step_done(RotationStepPoint::staged_identity_activated);

  // Read again from the active path, since the id must hold for the file that later loads will
  // use, not just for the staged copy.
  auto now_active = ZORVIK_TRY(foundation::read_device_identity_strict(active));
  if (now_active.device_id != fresh_id || now_active.device_id == old_device_id)
    return fail(tool_error_new("rotation_activation_verify_failed",
                               "activated device identity did not match the fresh staged identity"));
  return {};
}

// The path is described without following links, so a link to a directory is refused as a link and
// not accepted for its target.
Result<void> check_identity_parent_dir(const fs::path& folder) {
  auto facts = platform::describe_path(folder, /*follow=*/false);
  if (!facts) return fail(tool_error_io("inspect rotation identity parent", facts.error()));
  // Linux's one kind of link stands in for every name-surrogate reparse point.
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("rotation_identity_parent_untrusted",
                               "rotation identity parent must be a regular directory, not a link"));
  return {};
}

// Confirms that the new identity is active and the old one denied, deletes the archived old
// identity, then checks that full control is off, the latch is present and no grant file exists.
// It gets the journal so that a failed check can close the rotation from here.
Result<void> validate_rotation_stores(const RotationJournal& journal) {
  auto active = foundation::load_device_identity();
  if (!active) return fail(foundation::fail_rotation_closed(journal, active.error().code, active.error().message));
  const auto invalid = [&] {
    return fail(foundation::fail_rotation_closed(journal, "rotation_store_validation_failed",
                                                 "device identity or external deny marker failed validation"));
  };
  // Three conditions: the journal names a new device, that device is the active one, and it is not
  // the old one.
  if (!journal.newDeviceId || *journal.newDeviceId != active->device_id || active->device_id == journal.oldDeviceId)
    return invalid();
  // The denial is read back from its own store, since the phase alone only says that the step was
  // once done.
  auto denied = ZORVIK_TRY(foundation::is_device_denied(journal.oldDeviceId));
  if (!denied) return invalid();

  auto folder = rotation_identity_folder(/*create=*/false);
  // An error from opening the folder becomes an empty success or a closed failure here, so the
  // dereference on the next line is reached only with a value.
  ZORVIK_TRY(closed_on_error(journal, folder ? Result<void>() : fail(folder.error())));
  auto handle = open_identity_folder(folder->folder);
  ZORVIK_TRY(closed_on_error(journal, handle ? Result<void>() : fail(handle.error())));
  // The last copy of the old identity goes only after the new one and the denial were confirmed
  // above. A file already gone is fine, so the validation can be repeated.
  auto removed = foundation::remove_durably(folder->folder / archived_identity_name(journal.transactionId));
  if (!removed)
    return fail(foundation::fail_rotation_closed(
        journal, "io", identity_step_error("remove archived rotation identity", removed.error()).message));
  if (*removed) rotation_step_done(RotationStepPoint::archived_identity_removed);

  // Looks at the profile again because it could have been switched on after the earlier step
  // turned it off.
  if (authority::load_profile().fullControlGranted.value_or(false))
    return fail(foundation::fail_rotation_closed(journal, "rotation_profile_reactivated",
                                                 "full-control profile was not durably disabled"));
  auto latch = archivon::inspect_archivon_security_store();
  if (!latch) return fail(foundation::fail_rotation_closed(journal, latch.error().code, latch.error().message));
  // The latch is still expected here, as clearing it is the step that follows. If it is gone
  // already, something outside the rotation removed it.
  if (!*latch)
    return fail(foundation::fail_rotation_closed(journal, "rotation_latch_missing",
                                                 "archivon exposure latch cleared before final validation"));
  auto grant_path = authority::standing_grant_path();
  if (!grant_path)
    return fail(foundation::fail_rotation_closed(journal, grant_path.error().code, grant_path.error().message));
  // Any file at the grant path fails the check, whatever it contains; its state is not read.
  if (rotation_path_exists(*grant_path))
    return fail(foundation::fail_rotation_closed(journal, "rotation_authority_reactivated",
                                                 "standing authority remained active after invalidation"));
  return {};
}

// Deletes the latch row, pushes the deletion into the database file and looks again through a
// separate inspection. Run a second time it matches no row and still succeeds, which a resume
// after a stop relies on.
Result<void> clear_rotation_latch() {
  auto path = ZORVIK_TRY(archivon::archivon_db_path());
  auto db = ZORVIK_TRY(archivon::open_archivon_db(path));
  ZORVIK_TRY(archivon::init_archivon_schema(db));
  // The value is part of the condition, so a row under the same key with another value is not
  // deleted.
  auto statement = db.prepare("DELETE FROM archivon_security_state WHERE key = ?1 AND value = 'rotation_required'");
  // Prepare, bind and run are chained through one result: the first failure skips the rest and is
  // reported once below.
  Result<void> deleted = statement ? Result<void>() : fail(statement.error());
  if (deleted) deleted = statement->bind(1, archivon::kRotationLatchKey);
  if (deleted) deleted = statement->run();
  if (!deleted) return fail(archivon::db_failed("clear device rotation latch: ", deleted.error()));
  rotation_step_done(RotationStepPoint::latch_row_deleted);
  // In WAL mode a committed delete may still sit in the log file. This checkpoint copies it into
  // the database and cuts the log to zero length, so the cleared latch no longer depends on the
  // log.
  if (auto flushed = db.execute_script("PRAGMA wal_checkpoint(TRUNCATE);"); !flushed)
    return fail(archivon::db_failed("flush cleared rotation latch: ", flushed.error()));
  auto latch = ZORVIK_TRY(archivon::inspect_archivon_security_store());
  // A latch that is still found means the deletion did not take effect, so the phase must not
  // advance.
  if (latch) return fail(rotation_exposure_error());
  return {};
}

}  // namespace zorvik::vault

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::vault::test_seams {

// Replaces the observer for the whole process; passing an empty function turns the reports off
// again.
void set_rotation_step_observer(std::function<void(RotationStepPoint)> observer) {
  rotation_step_observer() = std::move(observer);
}

}  // namespace zorvik::vault::test_seams
#endif
