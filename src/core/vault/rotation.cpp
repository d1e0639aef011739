/*
 * Drives a device identity rotation from an approved preflight, or from the journal left on disk,
 * to its committed end. execute_rotate_device_identity handles the tool's call and
 * recover_device_rotation_at_start handles start-up, and both hand a RotationJournal to
 * run_device_identity_rotation. That function compares the journal's phase with the known steps in
 * order, runs what is left and records a phase after its work is done. The phase is the state that
 * links one run to the next, so the work of a step must bear being run twice: a stop between the
 * work and its record repeats it.
 */
#include "core/vault/rotation.h"

#include "base/clock.h"
#include "base/uuid.h"
#include "core/archivon/index_db.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/rotation_state.h"
#include "core/foundation/state_file.h"
#include "core/vault/rotation_steps.h"
#include "platform/owner_only_files.h"

namespace zorvik::vault {

namespace {

using foundation::RotationJournal;
using foundation::RotationPhase;

// Shared by the fresh and the resumed path of the tool's call; start-up recovery uses the two
// reasons from the header instead.
constexpr std::string_view kRotationHaltReason = "halt engaged";

// Keeps the failed step's own code and message while closing the rotation, so the caller still
// sees which step refused.
Error rotation_closed(const RotationJournal& journal, const Error& error) {
  return foundation::fail_rotation_closed(journal, error.code, error.message);
}

// The steps already passed, asserted again on resume. A latch found already deleted at
// stores_validated is a clearing that stopped before its journal write: the clearing runs again
// (it finds nothing to delete) instead of the purge, which would refuse forever without a latch.
Result<void> reassert_passed_rotation_steps(const RotationJournal& journal) {
  // Runs for any phase that gets here, since the caller only asks from profile_disabled on. The
  // profile is an ordinary file that may have been switched back on between two runs.
  if (auto off = disable_full_control_profile(); !off)
    return fail(foundation::fail_rotation_closed(journal, "profile_disable_failed", off.error().message));
  // A journal at profile_disabled skips this block, because the main sequence is about to do the
  // full invalidation, with the grant revoked and archived rather than just deleted.
  if (journal.phase >= RotationPhase::authorities_invalidated) {
    clear_cached_tool_authority();
    if (auto deleted = invalidate_account_credential(); !deleted)
      return fail(rotation_closed(journal, deleted.error()));
    if (auto removed = remove_restored_standing_grant(); !removed)
      return fail(rotation_closed(journal, removed.error()));
  }
  // Before archivon_purged the main sequence does the purge itself. At latch_cleared the latch is
  // gone by design, and a purge without a latch is refused.
  if (journal.phase < RotationPhase::archivon_purged || journal.phase == RotationPhase::latch_cleared) return {};
  if (journal.phase == RotationPhase::stores_validated) {
    auto latch = archivon::inspect_archivon_security_store();
    if (!latch) return fail(rotation_closed(journal, latch.error()));
    if (!*latch) return {};
  }
  if (auto purged = purge_rotation_exposure(); !purged) return fail(rotation_closed(journal, purged.error()));
  return {};
}

// Whether activation finished in an earlier run that stopped before recording it: the identity
// bound in the journal is already the active one. Staging again would mint a third identity.
bool rotation_activation_finished(const RotationJournal& journal) {
  // The new id enters the journal with identity_staged, so without it no activation can have
  // happened.
  if (!journal.newDeviceId) return false;
  auto active = foundation::load_device_identity_if_present();
  return active && *active && (*active)->device_id == *journal.newDeviceId;
}

// Staging is called again only to find the file again: with the same transaction id it returns the
// staged identity already on disk. If that file was lost, a new key pair is made, its id differs
// from the bound one, and the rotation stops with rotation_stage_changed instead of activating an
// identity the journal does not know.
Result<void> stage_and_activate(RotationJournal& journal) {
  if (rotation_activation_finished(journal)) return {};
  auto staged = stage_rotation_identity(journal.transactionId);
  if (!staged) return fail(rotation_closed(journal, staged.error()));
  if (!journal.newDeviceId || *journal.newDeviceId != staged->identity.device_id)
    return fail(foundation::fail_rotation_closed(journal, "rotation_stage_changed",
                                                 "staged identity changed after journal binding"));
  if (auto activated = activate_rotation_identity(*staged, journal.oldDeviceId); !activated)
    return fail(rotation_closed(journal, activated.error()));
  return {};
}

// One answer for a wrong version, use limit, transaction id or expiry; the caller is not told
// which of them failed.
Error rotation_preflight_invalid() {
  return tool_error_new("rotation_preflight_invalid", "device rotation preflight is malformed or expired");
}

// 36 characters are 32 hex digits and four hyphens. The id becomes part of file names, so one
// fixed spelling is required.
bool is_hyphenated_uuid(std::string_view text) { return text.size() == 36 && parse_uuid(text).has_value(); }

// Moves a committed journal of another transaction aside, never over an existing entry.
Result<void> archive_committed_journal(const RotationJournal& committed) {
  // The transaction id in the name keeps the archives of different rotations apart.
  auto folder_path = ZORVIK_TRY(foundation::rotation_state_dir());
  const std::string target = "device-rotation-" + committed.transactionId + ".committed.json";
  const auto conflict = [] {
    return tool_error_new("rotation_journal_archive_conflict", "committed rotation journal archive already exists");
  };
  // Links are not followed, so even a link whose target is gone counts as an entry in the way. The
  // move below can still answer kExists if an entry appears after this look, and both cases give
  // the same conflict error.
  if (platform::describe_path(folder_path / target, /*follow=*/false)) return fail(conflict());
  auto archived = foundation::archive_aside(folder_path / foundation::kRotationJournalFile, folder_path / target);
  if (!archived) {
    if (archived.error().code == foundation::kExists) return fail(conflict());
    return fail(tool_error_with_message("rotation_io_failed",
                                        "archive committed rotation journal: " + archived.error().message));
  }
  return {};
}

// Compares the identifiers and digests that bind an approval to its journal. The expiry is left
// out: the caller has already held it against the clock, for a resumed call too.
bool journal_matches_preflight(const RotationJournal& j, const DeviceRotationPreflight& p) {
  return j.transactionId == p.transactionId && j.tenantId == p.tenantId && j.principalId == p.principalId &&
         j.oldDeviceId == p.oldDeviceId && j.oldDeviceSha256 == p.oldDeviceSha256 &&
         j.latchProofSha256 == p.latchProofSha256 && j.argsSha256 == p.argsSha256;
}

}  // namespace

// Each test below reads the phase that the advance before it has just updated, so one call falls
// through all the remaining steps. For example, a journal found at authorities_invalidated first
// has the passed steps asserted again, then skips to the purge and goes on from there to
// committed.
Result<void> run_device_identity_rotation(RotationJournal& journal) {
  if (journal.phase == RotationPhase::committed) return {};
  if (journal.phase >= RotationPhase::profile_disabled) {
    ZORVIK_TRY(reassert_passed_rotation_steps(journal));
  }
  // Tested for equality because this is the first phase: a later one means the denial has already
  // been recorded.
  if (journal.phase == RotationPhase::journal_created) {
    // Before the old device is denied nothing has changed: a failure here is returned plainly.
    ZORVIK_TRY(foundation::deny_device(journal));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::old_device_denied));
  }
  if (journal.phase < RotationPhase::profile_disabled) {
    if (auto off = disable_full_control_profile(); !off)
      return fail(foundation::fail_rotation_closed(journal, "profile_disable_failed", off.error().message));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::profile_disabled));
  }
  // The profile is off before the grant and credentials are touched, so full control is already
  // withdrawn while they are being removed.
  if (journal.phase < RotationPhase::authorities_invalidated) {
    if (auto invalidated = invalidate_rotation_authorities(journal); !invalidated)
      return fail(rotation_closed(journal, invalidated.error()));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::authorities_invalidated));
  }
  // The purge leaves the exposure latch in place. The latch must outlive the new identity's
  // activation and validation, and is cleared near the end.
  if (journal.phase < RotationPhase::archivon_purged) {
    if (auto purged = purge_rotation_exposure(); !purged) return fail(rotation_closed(journal, purged.error()));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::archivon_purged));
  }
  if (journal.phase < RotationPhase::identity_staged) {
    auto staged = stage_rotation_identity(journal.transactionId);
    if (!staged) return fail(rotation_closed(journal, staged.error()));
    // A staged identity equal to the old one would carry on the very device id that was just
    // denied.
    if (staged->identity.device_id == journal.oldDeviceId)
      return fail(foundation::fail_rotation_closed(journal, "rotation_identity_not_fresh",
                                                   "staged identity matched the denied old identity"));
    // Bound in memory first: the advance below writes it into the journal with the phase.
    RotationJournal bound = journal;
    // Set on a copy, so if the advance fails the caller's journal holds neither the new id nor the
    // new phase. Activation later relies on the two having been recorded together.
    bound.newDeviceId = staged->identity.device_id;
    bound.newDeviceSha256 = foundation::hex_digest_text(staged->identity.device_id);
    ZORVIK_TRY(advance_rotation_phase(bound, RotationPhase::identity_staged));
    journal = std::move(bound);
  }
  // If the run stops after the files were moved but before this advance, the next one finds the
  // bound identity active and only records the phase.
  if (journal.phase < RotationPhase::identity_activated) {
    ZORVIK_TRY(stage_and_activate(journal));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::identity_activated));
  }
  // Must come before the latch is cleared, because the validation demands that the latch is still
  // present.
  if (journal.phase < RotationPhase::stores_validated) {
    ZORVIK_TRY(validate_rotation_stores(journal));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::stores_validated));
  }
  if (journal.phase < RotationPhase::latch_cleared) {
    // A stop between this and the advance leaves stores_validated with no latch. The resumed run
    // skips the purge, deletes nothing here and records the phase.
    if (auto cleared = clear_rotation_latch(); !cleared) return fail(rotation_closed(journal, cleared.error()));
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::latch_cleared));
  }
  if (journal.phase < RotationPhase::committed) {
    // The commit is recorded before its audit event, and the result of writing that event becomes
    // the result of the run.
    ZORVIK_TRY(advance_rotation_phase(journal, RotationPhase::committed));
    return foundation::append_rotation_audit(
        journal, foundation::kRotationCommittedEvent,
        "Device identity rotation committed; re-onboarding and halt release remain required");
  }
  return {};
}

// The stop is engaged before the resume begins, so it already holds while the remaining steps run.
// It is not blocked from release in any of these cases.
Result<RotationStartup> recover_device_rotation_at_start() {
  auto journal = ZORVIK_TRY(foundation::device_rotation_journal_codec());
  if (!journal) return RotationStartup::no_journal;
  if (journal->phase == RotationPhase::committed) {
    foundation::engage_input_halt(kRotationCommittedReason, /*release_blocked=*/false);
    return RotationStartup::committed_in_place;
  }
  foundation::engage_input_halt(kRotationPendingReason, /*release_blocked=*/false);
  if (auto resumed = run_device_identity_rotation(*journal); !resumed) {
    // Engaged again to replace the pending reason with one that carries the error's code, so the
    // stop itself says why the rotation is stuck.
    foundation::engage_input_halt("device identity rotation could not be resumed (" + resumed.error().code + ")",
                                  /*release_blocked=*/false);
    return fail(resumed.error());
  }
  return RotationStartup::resumed_and_committed;
}

// Checks run from the cheapest to those that read stored state, and nothing is written until they
// pass. The one change before the new journal is the archiving of an older committed one.
Result<RotationResult> execute_rotate_device_identity(const DeviceRotationPreflight& preflight) {
  // An expiry equal to the current millisecond already counts as expired, and this applies to
  // resuming as well as to starting.
  if (preflight.version != 1 || preflight.useLimit != 1 || !is_hyphenated_uuid(preflight.transactionId) ||
      preflight.expiresAtMs <= current_time_ms())
    return fail(rotation_preflight_invalid());
  ZORVIK_TRY(foundation::validate_rotation_binding(preflight.tenantId, "tenant"));
  ZORVIK_TRY(foundation::validate_rotation_binding(preflight.principalId, "principal"));
  ZORVIK_TRY(foundation::validate_rotation_digest(preflight.oldDeviceSha256, "old device"));
  ZORVIK_TRY(foundation::validate_rotation_digest(preflight.latchProofSha256, "latch proof"));
  ZORVIK_TRY(foundation::validate_rotation_digest(preflight.argsSha256, "arguments"));
  // The id and its digest arrive as separate fields, so they are tied together here before either
  // is copied into a journal.
  if (foundation::hex_digest_text(preflight.oldDeviceId) != preflight.oldDeviceSha256)
    return fail(
        tool_error_new("rotation_old_device_mismatch", "old device identifier does not match its bound digest"));

  auto stored = ZORVIK_TRY(foundation::device_rotation_journal_codec());
  RotationJournal journal;
  // A committed journal is not resumed: it is either a replay of the same transaction or a
  // finished one to move aside.
  const bool resume = stored && stored->phase != RotationPhase::committed;
  if (resume) {
    if (!journal_matches_preflight(*stored, preflight))
      return fail(tool_error_new("rotation_transaction_mismatch",
                                 "approved rotation preflight does not match the durable journal"));
    journal = std::move(*stored);
  } else {
    if (stored) {
      // Checked before archiving, so a replayed approval leaves the committed journal where it is.
      if (stored->transactionId == preflight.transactionId)
        return fail(
            tool_error_new("rotation_replay_denied", "committed device rotation transactions cannot be replayed"));
      ZORVIK_TRY(archive_committed_journal(*stored));
    }
    // A new rotation needs a latch, and its proof, computed with the old device id, must equal the
    // one approved. A resume skips this, since the latch may already have been cleared by then.
    auto latch = ZORVIK_TRY(archivon::inspect_archivon_security_store());
    if (!latch || archivon::rotation_latch_proof_sha256(*latch, preflight.oldDeviceId) != preflight.latchProofSha256)
      return fail(tool_error_new("rotation_latch_changed", "archivon exposure latch changed after approval"));

    journal.version = 1;
    journal.transactionId = preflight.transactionId;
    journal.tenantId = preflight.tenantId;
    journal.principalId = preflight.principalId;
    journal.oldDeviceId = preflight.oldDeviceId;
    journal.oldDeviceSha256 = preflight.oldDeviceSha256;
    journal.latchProofSha256 = preflight.latchProofSha256;
    journal.argsSha256 = preflight.argsSha256;
    journal.expiresAtMs = preflight.expiresAtMs;
    journal.phase = RotationPhase::journal_created;
    journal.updatedAtMs = current_time_ms();
    // Engaged before the journal is written, so no pending journal exists on disk without the
    // stop.
    foundation::engage_input_halt(kRotationHaltReason, /*release_blocked=*/false);
    ZORVIK_TRY(foundation::write_rotation_journal(journal));
    ZORVIK_TRY(foundation::append_rotation_audit(journal, foundation::kRotationPhaseEvent, "Rotation journal created"));
  }

  // For a resumed journal this is the first engagement in this call; for a new one it repeats the
  // one above.
  foundation::engage_input_halt(kRotationHaltReason, /*release_blocked=*/false);
  ZORVIK_TRY(run_device_identity_rotation(journal));
  // The committed journal must name the new device, because the result below dereferences it.
  if (!journal.newDeviceId) return fail(tool_error_new("rotation_incomplete", "new device identity is missing"));
  // Filled by position: the first five members are all strings, so swapping two would still
  // compile. The last two say that re-onboarding is required and that the halt was not released.
  return RotationResult{journal.transactionId,
                        journal.oldDeviceSha256,
                        *journal.newDeviceId,
                        journal.newDeviceSha256.value_or(std::string()),
                        std::string(foundation::rotation_phase_text(journal.phase)),
                        true,
                        false};
}

Json write_rotation_result(const RotationResult& result) {
  // The plain object keeps its members sorted by name.
  return Json{{"transactionId", result.transactionId},
              {"oldDeviceSha256", result.oldDeviceSha256},
              {"newDeviceId", result.newDeviceId},
              {"newDeviceSha256", result.newDeviceSha256},
              {"phase", result.phase},
              {"reonboardingRequired", result.reonboardingRequired},
              {"globalHaltReleased", result.globalHaltReleased}};
}

}  // namespace zorvik::vault
