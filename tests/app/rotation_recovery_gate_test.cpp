// The start-up gate of the device rotation: a journal that cannot be read halts the start for
// good (line on standard error, both events in order, the release blocked) without stopping it,
// and a committed journal engages the stop at every start while the owner may still release it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/rotation_recovery_gate.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "support/test_support.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;

// Plants a rotation journal in a temporary home, runs the gate on it, and compares the returned
// outcome, the process-wide halt state and the signals sent. The fixture points the home variables
// at its folder before a test body runs. The three signal callbacks append to one shared list, so
// a single comparison covers the text, the number and the order of what reached the front end.
// Halt state outlives a test, so it is cleared after each one.
class RotationRecoveryGate : public ::testing::Test {
 public:
  // Declared first because home_env takes its path from it; members are built in this order and
  // destroyed in reverse, so the overrides end before the folder does.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  std::vector<std::string> signals_seen;

  void TearDown() override {
    // The flags belong to the process, not the fixture: a halt left set here would fail the next
    // test that expects a start without one.
    foundation::input_halt_state().halted.store(false);
    foundation::input_halt_state().release_blocked.store(false);
  }
  RecoveryGateSignals signals() {
    // The callbacks capture this fixture, so the returned signals must not outlive it.
    RecoveryGateSignals s;
    s.diagnostic = [this](const std::string& kind, const std::string& message) {
      signals_seen.push_back("diagnostic " + kind + ": " + message);
    };
    s.input_halted = [this] { signals_seen.push_back("input-halted"); };
    s.summon_overlay = [this] { signals_seen.push_back("overlay"); };
    return s;
  }
  fs::path journal_file() const {
    return home.path() / ".zorvik-studio" / "security-rotation" / "device-rotation-journal-v1.json";
  }
};

TEST_F(RotationRecoveryGate, AnUnreadableJournalHaltsWithItsReleaseBlockedAndTellsTheFrontEnd) {
  fs::create_directories(journal_file().parent_path());
  // Valid JSON with none of a journal's fields: parsing is not enough, and the gate reports it as
  // malformed.
  test::write_private_file(journal_file(), "{}");
  ::testing::internal::CaptureStderr();
  const auto outcome = run_rotation_recovery_gate(signals());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  EXPECT_NE(err.find("[security-rotation] rotation_journal_tampered: rotation journal is malformed. Autonomy remains "
                     "halted.\n"),
            std::string::npos)
      << err;
  // The front end gets a general kind and message; the specific error code goes to standard error
  // and into the halt reason checked below.
  EXPECT_EQ(signals_seen, (std::vector<std::string>{
                              "diagnostic security_rotation_required: Trusted device identity recovery requires "
                              "attention. Autonomy is halted.",
                              "input-halted", "overlay"}));
  EXPECT_EQ(
      foundation::input_halt_status(),
      (foundation::InputHaltStatus{
          true, true,
          "device identity rotation recovery failed (rotation_journal_tampered: rotation journal is malformed)"}));
}

TEST_F(RotationRecoveryGate, ACommittedJournalEngagesTheStopAtEveryStart) {
  // Baseline before a journal is written: the gate succeeds and engages nothing, so the halts
  // below come from the journal.
  EXPECT_EQ(run_rotation_recovery_gate(signals()), Result<vault::RotationStartup>(vault::RotationStartup::no_journal));
  EXPECT_FALSE(foundation::input_halt_status().halted);

  foundation::RotationJournal committed;
  committed.transactionId = "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e10";
  committed.tenantId = "tenant-1";
  committed.principalId = "owner-1";
  committed.oldDeviceId = std::string(64, 'a');
  committed.oldDeviceSha256 = foundation::hex_digest_text(committed.oldDeviceId);
  committed.latchProofSha256 = std::string(64, 'b');
  committed.argsSha256 = std::string(64, 'c');
  committed.phase = foundation::RotationPhase::committed;
  committed.newDeviceId = std::string(64, 'e');
  committed.newDeviceSha256 = foundation::hex_digest_text(*committed.newDeviceId);
  ASSERT_TRUE(foundation::write_rotation_journal(committed));
  // The second pass shows that the first did not use the journal up.
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(run_rotation_recovery_gate(signals()),
              Result<vault::RotationStartup>(vault::RotationStartup::committed_in_place));
    EXPECT_EQ(foundation::input_halt_status(),
              (foundation::InputHaltStatus{true, false, std::string(vault::kRotationCommittedReason)}));
    // Stands in for a new process; left set, the flag would let the second pass succeed on the
    // first one's halt.
    foundation::input_halt_state().halted.store(false);
  }
  // The list is never cleared, so this covers all three runs above.
  EXPECT_TRUE(signals_seen.empty());
}

}  // namespace
}  // namespace zorvik::app
