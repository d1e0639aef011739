// The rotation's steps one by one on a real home: the old device's authorities taken away (the
// grant revoked and moved aside, the credential deleted, the cached authority emptied, full
// control off), the identity staged and swapped in without ever writing over an entry, the final
// validation of every store, and the index's latch purged and cleared.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/cached_authority_credential.h"
#include "core/vault/rotation_home.h"
#include "core/vault/rotation_steps.h"

namespace zorvik::vault {
namespace {

namespace fs = std::filesystem;
using foundation::RotationJournal;
using foundation::RotationPhase;

// Runs each rotation step alone against the files, the index database and the credential store of
// an armed home, and compares results as one string of error code and message. The first tests
// call a step straight after arming, often twice, because a resumed rotation may repeat it. The
// second fixture first runs deny, profile, invalidation, staging and activation in that order, so
// that validation meets the stores as a real transaction leaves them. Steps share the journal
// value, the files under the home and the process-wide input halt, which stays engaged until
// released.
class RotationSteps : public RotationHome {};

TEST_F(RotationSteps, InvalidationRevokesAndMovesTheGrantAsideAndDropsEveryOtherAuthority) {
  // Filled by hand so that the empty cache checked below is the step's doing.
  foundation::store_cached_authority_credential(std::string(kRotationTenant), SecretString("cached-bearer"));
  const RotationJournal journal = written_journal();
  ASSERT_EQ(outcome_of(invalidate_rotation_authorities(journal)), "ok");
  EXPECT_FALSE(fs::exists(grant_file()));
  auto archived = authority::read_standing_grant_file(grant_archive());
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->revokedAtMs.has_value());
  // The tombstone is compared with the file's own generation, not with a fixed number, so the
  // check holds whatever generation the revocation writes.
  EXPECT_EQ((*archived)->tombstoneGeneration, (*archived)->generation);
  EXPECT_FALSE(credential_stored());
  EXPECT_FALSE(foundation::copy_cached_authority_credential().has_value());

  // Again, as a resumed rotation runs it: nothing left to revoke, a missing credential is deleted.
  const std::string archive_bytes = slurp(grant_archive());
  // The bytes must stay equal: a second revocation could stamp a new time, and a second move would
  // touch the archive.
  EXPECT_EQ(outcome_of(invalidate_rotation_authorities(journal)), "ok");
  EXPECT_EQ(slurp(grant_archive()), archive_bytes);
}

TEST_F(RotationSteps, InvalidationRefusesAnotherActiveDeviceBeforeAnyChange) {
  RotationJournal journal = written_journal();
  // Well formed, but not this home's device. Only the value in memory changes, so the refusal
  // shows that the step judges by the journal it is handed.
  journal.oldDeviceId = std::string(64, 'd');
  const std::string grant_bytes = slurp(grant_file());
  EXPECT_EQ(outcome_of(invalidate_rotation_authorities(journal)),
            "rotation_device_mismatch: standing authority invalidation observed a different device");
  EXPECT_EQ(slurp(grant_file()), grant_bytes);
  EXPECT_TRUE(credential_stored());

  // The device id is still the wrong one, yet the id error comes back: the transaction id is
  // checked before the device is compared.
  journal.transactionId = "not-a-uuid";
  EXPECT_EQ(outcome_of(invalidate_rotation_authorities(journal)),
            "grant_id_invalid: rotation transaction id is not a UUID");
}

TEST_F(RotationSteps, AnArchiveNameAlreadyTakenLeavesTheRevokedGrantInPlace) {
  test::write_private_file(grant_archive(), "someone else's file");
  // The step still succeeds, because the grant is revoked where it lies; only the move aside is
  // given up.
  ASSERT_EQ(outcome_of(invalidate_rotation_authorities(written_journal())), "ok");
  EXPECT_EQ(slurp(grant_archive()), "someone else's file") << "never written over";
  auto kept = authority::read_standing_grant_file(grant_file());
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->revokedAtMs.has_value());

  // Deletes the grant file outright, without an archive, which is how a file left or put back at
  // the active name is got rid of.
  ASSERT_EQ(outcome_of(remove_restored_standing_grant()), "ok");
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(outcome_of(remove_restored_standing_grant()), "ok") << "a missing file is fine";
}

TEST_F(RotationSteps, WithoutAGrantFileTheCredentialAndCacheStillGo) {
  // A missing grant must not end the step early, since the credential and the cache are separate
  // authorities.
  fs::remove(grant_file());
  foundation::store_cached_authority_credential(std::string(kRotationTenant), SecretString("cached-bearer"));
  ASSERT_EQ(outcome_of(invalidate_rotation_authorities(written_journal())), "ok");
  EXPECT_FALSE(credential_stored());
  EXPECT_FALSE(foundation::copy_cached_authority_credential().has_value());
  EXPECT_FALSE(fs::exists(grant_archive()));
}

TEST_F(RotationSteps, TheProfileLosesFullControlAndKeepsItsSaveTime) {
  ASSERT_EQ(outcome_of(disable_full_control_profile()), "ok");
  const authority::Profile first = authority::load_profile();
  EXPECT_EQ(first.fullControlGranted, std::optional<bool>(false));
  EXPECT_EQ(first.savedAt, std::optional<std::string>("2026-12-01T10:00:00.000Z"));
  // Accepts a cleared or a newly stamped time; only the time of the old grant of control may not
  // survive.
  EXPECT_NE(first.fullControlGrantedAt, std::optional<std::string>("2026-12-01T10:00:00.000Z"));
  EXPECT_EQ(first.user.name, "Ada");

  // A profile folder that is a link is refused.
  const fs::path elsewhere = root.path() / "elsewhere";
  // The profile stays readable through the link, so the refusal comes from the link itself and not
  // from a missing file.
  fs::rename(data(), elsewhere);
  fs::create_directory_symlink(elsewhere, data());
  EXPECT_EQ(outcome_of(disable_full_control_profile()),
            "io: rotation profile parent must be a regular non-link directory");
}

TEST_F(RotationSteps, StagingIsRepeatableAndActivationSwapsWithoutReplacing) {
  EXPECT_EQ(outcome_of(stage_rotation_identity("not-a-uuid")),
            "rotation_transaction_invalid: rotation transaction id must be a UUID");
  auto staged = stage_rotation_identity(kRotationTx);
  ASSERT_TRUE(staged) << outcome_of(staged);
  EXPECT_EQ(test::mode_of(staged_file()), 0600u);
  // The same transaction id must give the same key. A fresh key on each call would no longer match
  // the device id a journal had already bound.
  auto again = stage_rotation_identity(kRotationTx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity.device_id, staged->identity.device_id) << "the staged file is read back";
  EXPECT_NE(staged->identity.device_id, identity.device_id);

  ASSERT_EQ(outcome_of(activate_rotation_identity(*staged, identity.device_id)), "ok");
  EXPECT_EQ(active_device_id(), staged->identity.device_id);
  EXPECT_FALSE(fs::exists(staged_file()));
  EXPECT_EQ(slurp(archived_identity()).find(old_seed) != std::string::npos, true) << "the old one is set aside";
  // The staged file is gone by now, so the step can only tell that it is done from the active
  // identity being the staged one.
  EXPECT_EQ(outcome_of(activate_rotation_identity(*staged, identity.device_id)), "ok") << "already active";
}

TEST_F(RotationSteps, ActivationFinishesAHalfDoneSwapAndRefusesAThirdIdentity) {
  auto staged = stage_rotation_identity(kRotationTx);
  ASSERT_TRUE(staged);
  // The first rename done, the second not: no active file, the old one set aside.
  fs::rename(identity_file(), archived_identity());
  ASSERT_EQ(outcome_of(activate_rotation_identity(*staged, identity.device_id)), "ok");
  EXPECT_EQ(active_device_id(), staged->identity.device_id);

  // A third identity in place of the active one: nothing is touched.
  const fs::path third_home = root.path() / "third";
  {
    // HOME points elsewhere for this block only, so the third identity is made in its own home;
    // the old value returns at the closing brace.
    test::ScopedEnv other("HOME", third_home.string());
    ASSERT_TRUE(foundation::ensure_device_identity());
  }
  // copy_file without options fails on an existing target, so the active file has to go first.
  fs::remove(identity_file());
  fs::copy_file(third_home / ".zorvik-studio" / "device-identity.json", identity_file());
  // Owner read and write only, so that the file's mode cannot be the reason for the refusal.
  fs::permissions(identity_file(), fs::perms::owner_read | fs::perms::owner_write);
  // A new transaction id gives new staged and archive names; the archive name of the first one was
  // taken by the rename above.
  auto restaged = stage_rotation_identity("0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53");
  ASSERT_TRUE(restaged);
  const std::string third_bytes = slurp(identity_file());
  EXPECT_EQ(outcome_of(activate_rotation_identity(*restaged, identity.device_id)),
            "rotation_identity_changed: active device identity changed outside the rotation transaction");
  EXPECT_EQ(slurp(identity_file()), third_bytes);
  EXPECT_TRUE(fs::exists(restaged->path));
}

TEST_F(RotationSteps, AnIdentityFolderThatIsALinkIsUntrusted) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::rename(data(), elsewhere);
  fs::create_directory_symlink(elsewhere, data());
  EXPECT_EQ(outcome_of(stage_rotation_identity(kRotationTx)),
            "rotation_identity_parent_untrusted: rotation identity parent must be a regular directory, not a link");
  // Looks in the real folder behind the link: no key may have been written through it before the
  // refusal.
  EXPECT_FALSE(fs::exists(elsewhere / staged_file().filename()));
}

// The stores as the transaction leaves them just before validation.
class RotationValidation : public RotationHome {
 public:
  // The value handed to validation. Cases may alter it, and the new device's fields are set on it
  // without the fixture writing them to disk.
  RotationJournal journal;

  // Denial comes first and activation last, as in the transaction. The latch stays armed, since
  // validation refuses a home whose latch is already gone.
  void SetUp() override {
    RotationHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    journal = written_journal();
    ASSERT_TRUE(foundation::deny_device(journal));
    ASSERT_EQ(outcome_of(disable_full_control_profile()), "ok");
    ASSERT_EQ(outcome_of(invalidate_rotation_authorities(journal)), "ok");
    auto staged = stage_rotation_identity(kRotationTx);
    ASSERT_TRUE(staged);
    ASSERT_EQ(outcome_of(activate_rotation_identity(*staged, identity.device_id)), "ok");
    journal.newDeviceId = staged->identity.device_id;
    journal.newDeviceSha256 = foundation::hex_digest_text(staged->identity.device_id);
  }
};

TEST_F(RotationValidation, PassingDestroysTheSetAsideKeyAndEachFindingFailsClosed) {
  // `spoil` gets the whole fixture, so a case can damage a store on disk or the journal in memory.
  struct Case {
    const char* name;
    std::function<void(RotationValidation&)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"full control back on",
       [](RotationValidation&) {
         auto p = authority::load_profile();
         p.fullControlGranted = true;
         ASSERT_TRUE(authority::write_profile_file(p));
       },
       "rotation_profile_reactivated: full-control profile was not durably disabled"},
      {"a grant file reappeared", [](RotationValidation& t) { fs::copy_file(t.grant_archive(), t.grant_file()); },
       "rotation_authority_reactivated: standing authority remained active after invalidation"},
      {"latch cleared by hand", [](RotationValidation& t) { t.index_sql("DELETE FROM archivon_security_state;"); },
       "rotation_latch_missing: archivon exposure latch cleared before final validation"},
      {"another new identity bound", [](RotationValidation& t) { t.journal.newDeviceId = std::string(64, 'e'); },
       "rotation_store_validation_failed: device identity or external deny marker failed validation"},
  };
  // The set-aside old key goes at the first validation that gets past the identity checks.
  ASSERT_TRUE(fs::exists(archived_identity()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Journal and profile are saved before the damage, so that each case starts from stores that
    // differ from a valid state in one point only.
    const RotationJournal kept = journal;
    const std::string profile = slurp(data() / "profile.json");
    c.spoil(*this);
    EXPECT_EQ(outcome_of(validate_rotation_stores(journal)), c.expected);
    EXPECT_TRUE(foundation::input_halt_status().halted) << "failed closed";
    // The halt belongs to the process; left engaged, it would make the next case's check pass
    // without that case having caused it.
    release_halt();
    // Put the store back for the next case.
    journal = kept;
    test::write_private_file(data() / "profile.json", profile);
    // Does nothing when the file is absent, which is so after every case but the reappeared grant.
    fs::remove(grant_file());
    // The row comes back with time 1 instead of kLatchAt. The final validation still passes, so it
    // asks whether the latch is armed and not when it was recorded.
    if (!latch())
      index_sql(
          "INSERT INTO archivon_security_state VALUES ('device_identity_indexed_rotation_required', "
          "'rotation_required', 1);");
  }
  // With every store put back the same call passes, which shows that the refusals came from the
  // damage. Passing also destroys the old key and engages no halt.
  EXPECT_EQ(outcome_of(validate_rotation_stores(journal)), "ok");
  EXPECT_FALSE(fs::exists(archived_identity()));
  EXPECT_EQ(files_holding_old_seed(), std::vector<std::string>{});
  EXPECT_FALSE(foundation::input_halt_status().halted);
}

TEST_F(RotationSteps, ThePurgeNeedsTheArmedLatchAndTheClearingRemovesIt) {
  ASSERT_EQ(outcome_of(purge_rotation_exposure()), "ok") << "the armed latch is what the purge expects";
  const std::string refused = "security_rotation_required: " + std::string(archivon::kRotationExposureMessage);
  ASSERT_EQ(outcome_of(clear_rotation_latch()), "ok");
  EXPECT_EQ(latch(), std::nullopt);
  EXPECT_EQ(outcome_of(clear_rotation_latch()), "ok") << "clearing again finds nothing and succeeds";
  // Clearing twice is harmless, but purging after the clearing is not: a purge that finds no latch
  // cannot tell that the exposure is still its own to handle.
  EXPECT_EQ(outcome_of(purge_rotation_exposure()), refused) << "no latch: the exposure was cleared outside";
  fs::remove(data() / "archivon.sqlite3");
  EXPECT_EQ(outcome_of(purge_rotation_exposure()), refused) << "no index database";
}

}  // namespace
}  // namespace zorvik::vault
