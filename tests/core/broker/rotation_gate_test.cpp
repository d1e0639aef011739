// The device rotation's records as the broker's road reads them: an open or unreadable journal
// stops every tool call, a committed one does not, and a retired device loses its standing
// authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/broker/toolcall_fixture.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

// Drives real file tools through the broker and compares each result as one string, while the
// tests change the stored rotation state between calls. journal() builds a record for the
// fixture's own device, write_rotation_journal() or deny_device() stores it, and the next
// outcome() shows its effect. A refusal caused by the journal also leaves the input halt engaged,
// so release_halt() has to run before the next step for that step to be judged on its journal
// alone.
class RotationGateCall : public ToolCallHome {
 protected:
  void SetUp() override {
    ToolCallHome::SetUp();
    fs::create_directories(home.path() / "notes");
    std::ofstream(home.path() / "notes" / "todo.txt") << "hello";
  }

  fs::path journal_file() const { return data() / "security-rotation" / "device-rotation-journal-v1.json"; }

  // "completed", "held", or the refusal's code and message.
  std::string outcome(const std::string& tool, const Json& args) {
    // The error is tested first because the variant may only be read from a successful result; any
    // alternative other than CallResult counts as held.
    auto r = call(tool, args);
    if (!r) return r.error().code + ": " + r.error().message;
    return std::holds_alternative<CallResult>(*r) ? "completed" : "held";
  }

  foundation::RotationJournal journal(foundation::RotationPhase phase) const {
    foundation::RotationJournal j;
    j.transactionId = "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e10";
    j.tenantId = std::string(authority::kTenant);
    j.principalId = "owner-1";
    j.oldDeviceId = identity.device_id;
    j.oldDeviceSha256 = foundation::hex_digest_text(identity.device_id);
    // Filler of 64 characters, the length of a SHA-256 digest in hex.
    j.latchProofSha256 = std::string(64, 'b');
    j.argsSha256 = std::string(64, 'c');
    j.expiresAtMs = now_ms + 60'000;
    j.phase = phase;
    j.updatedAtMs = now_ms;
    return j;
  }

  static void release_halt() {
    // The callback reports success without storing anything, so the release does not fail on its
    // account.
    foundation::input_halt_release([](std::string_view, const Json&) { return Result<void>(); });
  }
};

TEST_F(RotationGateCall, AnOpenOrUnreadableJournalStopsEveryCallAndACommittedOneDoesNot) {
  const Json read_args{{"path", "~/notes/todo.txt"}};
  const Json list_args{{"path", "~/notes"}};
  // Baseline with no journal written by the test: the same arguments succeed here, so the later
  // refusals come from the journal.
  EXPECT_EQ(outcome("files.read", read_args), "completed");

  // The typed entry marks every refusal of the broker with its "local_tool_" prefix.
  const std::string refused =
      "local_tool_security_rotation_required: all local tool dispatch remains disabled until trusted device rotation "
      "recovery commits";
  // The file is written by hand here, so its folder has to be made first. The content is valid
  // JSON but has none of the record's fields.
  fs::create_directories(journal_file().parent_path());
  test::write_private_file(journal_file(), "{}");
  EXPECT_EQ(outcome("files.read", read_args), refused);
  EXPECT_EQ(outcome("files.list", list_args), refused);
  EXPECT_TRUE(foundation::input_halt_status().halted);
  release_halt();

  // Well formed this time, so the refusal rests on the phase alone.
  auto open = journal(foundation::RotationPhase::identity_activated);
  ASSERT_TRUE(foundation::write_rotation_journal(open).has_value());
  EXPECT_EQ(outcome("files.list", list_args), refused);
  release_halt();

  auto committed = journal(foundation::RotationPhase::committed);
  // journal() leaves the new device unset; the id is assigned before the next line dereferences it
  // for the digest.
  committed.newDeviceId = std::string(64, 'e');
  committed.newDeviceSha256 = foundation::hex_digest_text(*committed.newDeviceId);
  ASSERT_TRUE(foundation::write_rotation_journal(committed).has_value());
  EXPECT_EQ(outcome("files.list", list_args), "completed");
  EXPECT_EQ(outcome("files.read", read_args), "completed");
}

TEST_F(RotationGateCall, ADeniedDeviceLosesItsStandingAuthority) {
  const Json list_args{{"path", "~/notes"}};
  auto other = journal(foundation::RotationPhase::old_device_denied);
  other.oldDeviceId = std::string(64, 'f');
  ASSERT_TRUE(foundation::deny_device(other).has_value());
  EXPECT_EQ(outcome("files.list", list_args), "completed") << "another device's retirement changes nothing";

  // Same tool and arguments as above; now the record names the fixture's own device id.
  ASSERT_TRUE(foundation::deny_device(journal(foundation::RotationPhase::old_device_denied)).has_value());
  EXPECT_EQ(outcome("files.list", list_args),
            "local_tool_device_authority_permanently_denied: this device identity was permanently denied by security "
            "rotation");
}

}  // namespace
}  // namespace zorvik::broker
