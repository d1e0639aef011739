// The rotation transaction, its start-up recovery and its tool: the driver's resumes and
// refusals, a rotation killed by SIGKILL at every durable write and finished by the start-up
// recovery, and the tool's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/authority/standing_grant_revoke.h"
#include "core/foundation/rotation_state.h"
#include "core/foundation/state_file.h"
#include "core/vault/rotation_home.h"
#include "core/vault/rotation_steps.h"

namespace zorvik::vault {
namespace {

namespace fs = std::filesystem;
using foundation::RotationJournal;
using foundation::RotationPhase;

// Tests the rotation as a whole in three ways: the driver resumed from a journal brought to a
// chosen phase, a child process killed at a numbered write and finished by the start-up recovery,
// and the tool called with altered approvals. The journal on disk links them, since it tells a
// later run which steps are done and which new device is bound. The input halt and the observers
// are process-wide, so tests release or reset them. This variable carries the crash point's number
// from parent to child.
constexpr const char* kCrashAtVariable = "ZORVIK_TEST_ROTATION_CRASH_AT";

bool halted() { return foundation::input_halt_status().halted; }

class RotationTransaction : public RotationHome {
 protected:
  // A journal that has passed every step up to `target`, each recorded as the driver records it.
  RotationJournal journal_at(RotationPhase target) {
    RotationJournal j = written_journal();
    // The lambda returns nothing because ASSERT_TRUE needs a void function, which journal_at is
    // not.
    const auto step = [&](RotationPhase phase, const std::function<Result<void>()>& work) {
      // Phases compare in the order of the steps. With a target of profile_disabled, the first two
      // steps run and the others return before doing any work.
      if (phase > target) return;
      auto done = work();
      ASSERT_TRUE(done) << outcome_of(done);
      // Recorded only after the work succeeded, so a journal never claims a step that was not
      // done; a stop in between means the step is repeated.
      ASSERT_TRUE(foundation::advance_rotation_phase(j, phase));
    };
    step(RotationPhase::old_device_denied, [&] { return foundation::deny_device(j); });
    step(RotationPhase::profile_disabled, [] { return disable_full_control_profile(); });
    step(RotationPhase::authorities_invalidated, [&] { return invalidate_rotation_authorities(j); });
    step(RotationPhase::archivon_purged, [] { return purge_rotation_exposure(); });
    step(RotationPhase::identity_staged, [&]() -> Result<void> {
      auto staged = stage_rotation_identity(j.transactionId);
      if (!staged) return fail(staged.error());
      // Set before the phase is recorded, so that the write which says identity_staged also
      // carries the identity it binds.
      j.newDeviceId = staged->identity.device_id;
      j.newDeviceSha256 = foundation::hex_digest_text(staged->identity.device_id);
      return {};
    });
    step(RotationPhase::identity_activated, [&]() -> Result<void> {
      // Reads back the file staged above, as the transaction id is the same; no second key is
      // made.
      auto staged = stage_rotation_identity(j.transactionId);
      if (!staged) return fail(staged.error());
      return activate_rotation_identity(*staged, j.oldDeviceId);
    });
    step(RotationPhase::stores_validated, [&] { return validate_rotation_stores(j); });
    step(RotationPhase::latch_cleared, [] { return clear_rotation_latch(); });
    // Lifts any halt left by these steps, so that halted() later reports on the driver's own run.
    release_halt();
    return j;
  }
};

TEST_F(RotationTransaction, AFullDenyStoreIsReturnedPlainlyAndTheJournalStaysNew) {
  RotationJournal other = written_journal();
  // Fills the store with 128 distinct devices: i = 0 gives an id ending in 1, i = 127 one ending
  // in 80, which is 128 in hex. The home's own device would be the 129th.
  for (int i = 0; i < 128; ++i) {
    other.transactionId = "00000000-0000-4000-8000-" + fmt::format("{:012}", i);
    other.oldDeviceId = fmt::format("{:064x}", i + 1);
    ASSERT_TRUE(foundation::deny_device(other));
  }
  // Written after the loop, so the driver starts from a fresh journal that names the home's real
  // device.
  RotationJournal journal = written_journal();
  EXPECT_EQ(outcome_of(run_device_identity_rotation(journal)),
            "rotation_deny_store_full: device deny store reached its bounded capacity");
  EXPECT_FALSE(halted());
  EXPECT_EQ(stored_journal().phase, RotationPhase::journal_created);
  EXPECT_TRUE(credential_stored()) << "nothing after the deny step ran";
}

TEST_F(RotationTransaction, AResumeDeletesAGrantFileThatReappearedAndCommits) {
  RotationJournal journal = journal_at(RotationPhase::authorities_invalidated);
  // The copy is already revoked, yet a file at the active name must still go: validation refuses
  // any grant file there.
  fs::copy_file(grant_archive(), grant_file());
  ASSERT_EQ(outcome_of(run_device_identity_rotation(journal)), "ok");
  expect_committed_end_state();
}

TEST_F(RotationTransaction, AReplacedStagedFileIsRefusedClosed) {
  RotationJournal journal = journal_at(RotationPhase::identity_staged);
  fs::remove(staged_file());
  // A valid identity under the expected name, but with another key. Only the device id bound in
  // the journal tells it from the staged one.
  ASSERT_TRUE(foundation::write_device_identity(staged_file(), foundation::generate_device_keypair()));
  EXPECT_EQ(outcome_of(run_device_identity_rotation(journal)),
            "rotation_stage_changed: staged identity changed after journal binding");
  EXPECT_TRUE(halted());
  EXPECT_EQ(active_device_id(), identity.device_id) << "nothing was activated";
}

TEST_F(RotationTransaction, AThirdIdentityInPlaceOfTheOldOneIsRefusedClosed) {
  RotationJournal journal = journal_at(RotationPhase::identity_staged);
  fs::remove(identity_file());
  // The active device is now neither the old one nor the staged one, so the driver can place it at
  // no point of the swap.
  ASSERT_TRUE(foundation::write_device_identity(identity_file(), foundation::generate_device_keypair()));
  EXPECT_EQ(outcome_of(run_device_identity_rotation(journal)),
            "rotation_identity_changed: active device identity changed outside the rotation transaction");
  EXPECT_TRUE(halted());
  EXPECT_TRUE(fs::exists(staged_file()));
}

TEST_F(RotationTransaction, ALatchClearedByHandBeforeValidationIsRefusedClosed) {
  RotationJournal journal = journal_at(RotationPhase::archivon_purged);
  // Fires inside the driver's run, after the staged identity became active and before validation,
  // a moment that no prepared journal could reach.
  test_seams::set_rotation_step_observer([this](RotationStepPoint point) {
    if (point == RotationStepPoint::staged_identity_activated) index_sql("DELETE FROM archivon_security_state;");
  });
  EXPECT_EQ(outcome_of(run_device_identity_rotation(journal)),
            "rotation_latch_missing: archivon exposure latch cleared before final validation");
  // The observer outlives the test and holds `this`, so it must be reset before the fixture is
  // destroyed.
  test_seams::set_rotation_step_observer(nullptr);
  EXPECT_TRUE(halted());
  // The journal stays at the last step that succeeded; the failed validation is not recorded.
  EXPECT_EQ(stored_journal().phase, RotationPhase::identity_activated);
}

TEST_F(RotationTransaction, AJournalWithItsLatchClearedCommitsWithoutTheIndex) {
  RotationJournal journal = journal_at(RotationPhase::latch_cleared);
  // With the latch recorded as cleared, only the commit is left. Without the database, any step
  // that still needed the index would fail or create it anew.
  fs::remove(data() / "archivon.sqlite3");
  ASSERT_EQ(outcome_of(run_device_identity_rotation(journal)), "ok");
  EXPECT_FALSE(fs::exists(data() / "archivon.sqlite3")) << "the index was not opened";
  EXPECT_EQ(stored_journal().phase, RotationPhase::committed);
  const std::string committed = slurp(rotation_folder() / "device-rotation-journal-v1.json");
  ASSERT_EQ(outcome_of(run_device_identity_rotation(journal)), "ok");
  // Equal bytes also rule out a rewrite that changed nothing but the update time.
  EXPECT_EQ(slurp(rotation_folder() / "device-rotation-journal-v1.json"), committed) << "nothing is written again";
}

TEST_F(RotationTransaction, TheTwoStopsThatHaltedForGoodAreRecognisedAsDone) {
  // Activation's second rename done, the journal still at identity_staged.
  RotationJournal staged = journal_at(RotationPhase::identity_activated);
  // Sets the record one step behind the files, as a stop between the last rename and the journal
  // write would. The staged file no longer exists, so the driver has to recognise the active
  // identity.
  staged.phase = RotationPhase::identity_staged;
  ASSERT_TRUE(foundation::write_rotation_journal(staged));
  ASSERT_EQ(outcome_of(run_device_identity_rotation(staged)), "ok");
  expect_committed_end_state();
  EXPECT_FALSE(fs::exists(archived_identity())) << "the set-aside old key is destroyed";
}

TEST_F(RotationTransaction, ALatchDeletedBeforeItsJournalWriteCountsAsCleared) {
  RotationJournal validated = journal_at(RotationPhase::stores_validated);
  // The same deletion is refused before validation. Here the journal already says
  // stores_validated, so a missing row can be the rotation's own clearing, stopped before it was
  // recorded.
  index_sql("DELETE FROM archivon_security_state;");
  ASSERT_EQ(outcome_of(run_device_identity_rotation(validated)), "ok");
  expect_committed_end_state();
}

// The start-up recovery on its own: a committed journal keeps the stop engaged at every start.
TEST_F(RotationTransaction, TheStartUpRecoveryResumesAPendingJournalAndKeepsACommittedOneHalted) {
  EXPECT_EQ(recover_device_rotation_at_start(), Result<RotationStartup>(RotationStartup::no_journal));
  EXPECT_FALSE(halted());
  (void)journal_at(RotationPhase::profile_disabled);
  EXPECT_EQ(recover_device_rotation_at_start(), Result<RotationStartup>(RotationStartup::resumed_and_committed));
  expect_committed_end_state();
  // Released so that the halt checked below must come from the second recovery.
  release_halt();
  EXPECT_EQ(recover_device_rotation_at_start(), Result<RotationStartup>(RotationStartup::committed_in_place));
  EXPECT_EQ(foundation::input_halt_status(),
            (foundation::InputHaltStatus{true, false, std::string(kRotationCommittedReason)}));
}

// The child of the crash test: runs the tool's rotation and kills itself at the point the parent
// named, counting every durable write of the rotation; it prints each point as it passes.
TEST(RotationCrashChild, RunsTheRotationUntilItsCrashPoint) {
  const char* crash_at = std::getenv(kCrashAtVariable);
  // In an ordinary run of the test program the variable is unset, so nothing is rotated here.
  if (crash_at == nullptr) GTEST_SKIP() << "run by RotationCrash only";
  const int target = std::atoi(crash_at);
  // One counter shared by all observers, so a number names one write in the whole rotation,
  // whichever store it belongs to.
  int count = 0;
  const auto point = [&](std::string_view name) {
    // std::endl flushes the line at once; SIGKILL gives the process no chance to flush, and the
    // last point would be lost. With target 3, three lines appear and the process dies right after
    // the third write.
    std::cout << ++count << ' ' << name << std::endl;
    if (count == target) std::raise(SIGKILL);
  };
  foundation::test_seams::set_rotation_crash_observer([&](foundation::RotationCrashPoint p) {
    // The record is replaced in two moves. A kill at the first leaves it under its backup name
    // only, and recovery has to cope with that too.
    if (p == foundation::RotationCrashPoint::target_backed_up) point("rotation record moved to its backup name");
    if (p == foundation::RotationCrashPoint::published) point("rotation record published");
  });
  foundation::test_seams::set_step_observer([&](foundation::test_seams::Step step) {
    if (step == foundation::test_seams::Step::published) point("state file published");
  });
  // Stops a revocation halfway: the high-water mark is already stored while the grant file is
  // still the old one.
  authority::test_seams::set_revocation_high_water_observer([&] { point("high-water written, grant not replaced"); });
  test_seams::set_rotation_step_observer([&](RotationStepPoint p) {
    // Indexed by the enumerator's value, so the names must stay in the order of RotationStepPoint
    // and grow with it.
    constexpr std::array<std::string_view, 6> kNames = {"grant moved aside",          "restored grant removed",
                                                        "old identity set aside",     "staged identity activated",
                                                        "set-aside identity deleted", "latch row deleted"};
    point(kNames[static_cast<std::size_t>(p)]);
  });

  // This is a plain test without the fixture, so it arms no home of its own; it inherits HOME and
  // thereby works on the home the parent armed.
  auto identity = foundation::load_device_identity();
  ASSERT_TRUE(identity);
  auto latch = archivon::inspect_archivon_security_store();
  ASSERT_TRUE(latch && *latch);
  DeviceRotationPreflight p;
  p.transactionId = std::string(kRotationTx);
  p.tenantId = std::string(kRotationTenant);
  p.principalId = std::string(kRotationPrincipal);
  p.oldDeviceId = identity->device_id;
  p.oldDeviceSha256 = foundation::hex_digest_text(identity->device_id);
  // Taken from the store instead of the constant, so the approval matches the latch the tool will
  // find.
  p.latchRecordedAt = **latch;
  p.latchProofSha256 = archivon::rotation_latch_proof_sha256(**latch, identity->device_id);
  p.argsSha256 = std::string(64, 'a');
  p.expiresAtMs = now_unix_ms() + 60'000;
  auto rotated = execute_rotate_device_identity(p);
  ASSERT_TRUE(rotated) << outcome_of(rotated);
}

class RotationCrash : public RotationHome {};

TEST_F(RotationCrash, EveryPointAChildIsKilledAtIsFinishedByTheStartUpRecovery) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Raises the crash point by one until a child survives. The bound of 200 only keeps a rotation
  // that never finishes from looping for ever.
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE("crash point " + std::to_string(n));
    // The first run uses the home from SetUp. Later runs need a new one, because recovery has
    // committed the previous home.
    if (n > 1) arm_home_at(root.path() / ("run-" + std::to_string(n)));
    // An ASSERT inside arm_home_at returns from that method only, so its failure has to be looked
    // for here.
    if (HasFatalFailure()) return;
    test::ScopedEnv crash_at(kCrashAtVariable, std::to_string(n));
    // The filter names the child's suite alone, so the child does not run this test and start
    // children in turn.
    const auto child = test::run_process({self, "--gtest_filter=RotationCrashChild.*"}, {.timeout_seconds = 60});
    // No signal means the target lay beyond the last point: with 30 points, n = 31 would be the
    // run that completes.
    if (child.signal == 0) {
      // The rotation passed every point: this run is the whole rotation, its lines name them all.
      ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
      EXPECT_GT(n, 20) << "too few durable writes were numbered";
      expect_committed_end_state();
      std::string points;
      for (std::size_t at = 0, end; (end = child.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = child.out.substr(at, end - at);
        // Point lines begin with their number, which separates them from the test framework's own
        // output.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) points += line + "\n";
      }
      std::cout << "crash points:\n" << points;
      return;
    }
    ASSERT_EQ(child.signal, SIGKILL) << child.out << child.err;

    auto before = foundation::device_rotation_journal_codec();
    ASSERT_TRUE(before) << outcome_of(before);
    // Read before recovery runs. It is empty when the child died before binding a new identity,
    // and then recovery may bind whichever one it stages.
    const std::optional<std::string> bound = *before ? (*before)->newDeviceId : std::nullopt;
    auto recovered = recover_device_rotation_at_start();
    ASSERT_TRUE(recovered) << outcome_of(recovered);
    // Killed before the journal existed: there is nothing to resume, and the old device and its
    // grant must be untouched.
    if (!*before) {
      EXPECT_EQ(*recovered, RotationStartup::no_journal);
      EXPECT_EQ(active_device_id(), identity.device_id) << "nothing happened before the journal";
      EXPECT_TRUE(fs::exists(grant_file()));
      continue;
    }
    expect_committed_end_state();
    if (bound) {
      EXPECT_EQ(stored_journal().newDeviceId, bound) << "the bound identity never changes";
    }
    const std::string committed = slurp(rotation_folder() / "device-rotation-journal-v1.json");
    EXPECT_EQ(recover_device_rotation_at_start(), Result<RotationStartup>(RotationStartup::committed_in_place));
    // A second start finds the journal committed and must not write it again.
    EXPECT_EQ(slurp(rotation_folder() / "device-rotation-journal-v1.json"), committed);
    // Released before the next home is armed, so that a halt from this run does not reach the next
    // one.
    release_halt();
  }
  // Reached only when all 199 children were killed.
  FAIL() << "the rotation never ran to its end";
}

class RotationTool : public RotationHome {
 public:
  bool journal_exists() const { return fs::exists(rotation_folder() / "device-rotation-journal-v1.json"); }
};

TEST_F(RotationTool, RefusalsBeforeTheJournalChangeNothing) {
  struct Case {
    const char* name;
    // Gets the home and the approval, as a refusal can come from either one.
    std::function<void(RotationTool&, DeviceRotationPreflight&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"expired", [](RotationTool&, DeviceRotationPreflight& p) { p.expiresAtMs = now_unix_ms(); },
       "rotation_preflight_invalid: device rotation preflight is malformed or expired"},
      {"use limit 2", [](RotationTool&, DeviceRotationPreflight& p) { p.useLimit = 2; },
       "rotation_preflight_invalid: device rotation preflight is malformed or expired"},
      {"tenant with a space", [](RotationTool&, DeviceRotationPreflight& p) { p.tenantId = "tenant 7"; },
       "rotation_binding_invalid: rotation tenant binding is malformed"},
      {"upper-case old device digest",
       [](RotationTool&, DeviceRotationPreflight& p) {
         for (char& c : p.oldDeviceSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "rotation_old_device_mismatch: old device identifier does not match its bound digest"},
      {"latch armed again after approval",
       [](RotationTool& t, DeviceRotationPreflight&) {
         t.index_sql("UPDATE archivon_security_state SET recorded_at = recorded_at + 60;");
       },
       "rotation_latch_changed: archivon exposure latch changed after approval"},
  };
  // The latch case must stay last, because its update is not undone: the row then says 1765843260
  // while a new approval still says 1765843200, and any later case would meet that difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh approval for each case, so one alteration does not carry over into the next.
    DeviceRotationPreflight p = preflight();
    c.prepare(*this, p);
    EXPECT_EQ(outcome_of(execute_rotate_device_identity(p)), c.expected);
    EXPECT_FALSE(journal_exists());
    EXPECT_FALSE(halted());
  }
}

TEST_F(RotationTool, ACommittedJournalIsMovedAsideOnceAndNeverReplayed) {
  RotationJournal earlier = written_journal("0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53");
  earlier.phase = RotationPhase::committed;
  // Bound to the active device, so the journal reads as a finished rotation that led to the
  // current identity.
  earlier.newDeviceId = identity.device_id;
  earlier.newDeviceSha256 = foundation::hex_digest_text(identity.device_id);
  ASSERT_TRUE(foundation::write_rotation_journal(earlier));
  // The archive name holds the earlier transaction's id, not that of the new approval.
  const fs::path aside = rotation_folder() / ("device-rotation-" + earlier.transactionId + ".committed.json");
  test::write_private_file(aside, "taken");
  EXPECT_EQ(outcome_of(execute_rotate_device_identity(preflight())),
            "rotation_journal_archive_conflict: committed rotation journal archive already exists");
  // The old journal has to be moved away before a new one takes its name. If its archive name is
  // taken, the tool stops with both files as they were.
  EXPECT_EQ(stored_journal(), earlier) << "the committed journal stays";
  EXPECT_FALSE(halted());

  fs::remove(aside);
  auto rotated = execute_rotate_device_identity(preflight());
  ASSERT_TRUE(rotated) << outcome_of(rotated);
  EXPECT_TRUE(fs::exists(aside));
  expect_committed_end_state();
  // The same transaction id again, now committed. The answer is the replay refusal and not a
  // device mismatch, although the old device in the approval is no longer active.
  EXPECT_EQ(outcome_of(execute_rotate_device_identity(preflight())),
            "rotation_replay_denied: committed device rotation transactions cannot be replayed");
}

}  // namespace
}  // namespace zorvik::vault
