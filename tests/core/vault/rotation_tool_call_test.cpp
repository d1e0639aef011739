// A whole device rotation through the broker: refused while no exposure latch is armed, held for
// the owner's step-up, and once approved committed, the old device refused authority for good.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/archivon/index_db.h"
#include "core/authority/standing_grant_load.h"
#include "core/broker/broker.h"
#include "core/broker/held_calls.h"
#include "core/broker/toolcall_fixture.h"
#include "core/vault/rotation_home.h"
#include "support/program_tools.h"
#include "support/secret_session.h"

namespace zorvik::vault {
namespace {

namespace fs = std::filesystem;

// The whole road: the owner approves the held call and the broker runs the rotation.
class RotationThroughBroker : public broker::ToolCallHome {
 protected:
  // Stays empty until SetUp has a private session, so the reset in TearDown does nothing when
  // SetUp returned early.
  std::optional<test::AccountCredentialTurn> account;
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};

  // The order matters: the turn on the account credential is taken before the base home is set up
  // and before a bearer is stored. Full control and the bearer are put in place here so that the
  // test can see the rotation take both away.
  void SetUp() override {
    const auto session = test::private_session_dir();
    if (!session) return;
    account.emplace();
    broker::ToolCallHome::SetUp();
    auto profile = authority::default_profile();
    profile.fullControlGranted = true;
    ASSERT_TRUE(authority::write_profile_file(profile));
    ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-for-rotation-tests"));
  }
  void TearDown() override {
    // A committed rotation leaves the input halt engaged, so it is released before the credential
    // turn ends and the home goes.
    release_halt();
    account.reset();
    broker::ToolCallHome::TearDown();
  }
  // Runs the statement in a separate sqlite3 process against the index file. A failing statement
  // marks the test failed but still returns whatever was printed.
  std::string index_sql(const std::string& sql) const {
    auto r = test::run_process({"/usr/bin/sqlite3", "-batch", (data() / "archivon.sqlite3").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(RotationThroughBroker, TheApprovedRotationCommitsAndTheOldDeviceLosesAuthorityForGood) {
  EXPECT_EQ(outcome_of(call("security.rotateDeviceIdentity", Json::object())),
            "local_tool_rotation_latch_not_active: device rotation requires a current archivon exposure latch");

  // The insert below needs the index file and its archivon_security_state table, so the index is
  // opened first.
  ASSERT_TRUE(archivon::open_archivon_index());
  index_sql(
      "INSERT INTO archivon_security_state VALUES ('device_identity_indexed_rotation_required', "
      "'rotation_required', 1765843200);");
  // The call is the same as the refused one above; the latch row is what now lets it through to be
  // held.
  auto held = call("security.rotateDeviceIdentity", Json::object());
  ASSERT_TRUE(held) << outcome_of(held);
  const auto* proposal = std::get_if<broker::HeldCall>(&*held);
  ASSERT_NE(proposal, nullptr) << "a rotation waits for the owner's step-up";
  EXPECT_FALSE(fs::exists(data() / "security-rotation" / "device-rotation-journal-v1.json"));

  // Plays the owner's approval: the held entry is looked up by its proposal id and run with the
  // session, privacy key and standing grant of the fixture's context.
  const auto entry = broker::test_seams::held_entry(test::program_broker().held_calls(), proposal->proposal_id);
  ASSERT_TRUE(entry.has_value());
  auto ran = broker::run_approved_call(test::program_broker().tools(), *entry, context.session, context.privacy_key,
                                       *context.standing_grant, now_unix_ms());
  ASSERT_TRUE(ran) << outcome_of(ran);
  const Json& out = ran->output;
  // The whole key list is compared, so a field added to or dropped from the output fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"globalHaltReleased", "newDeviceId", "newDeviceSha256", "oldDeviceSha256",
                                            "phase", "reonboardingRequired", "transactionId"}));
  EXPECT_EQ(out["phase"], "committed");
  EXPECT_EQ(out["reonboardingRequired"], true);
  EXPECT_EQ(out["globalHaltReleased"], false);
  EXPECT_EQ(out["oldDeviceSha256"], foundation::hex_digest_text(identity.device_id));
  const std::string new_id = out["newDeviceId"].get<std::string>();
  EXPECT_EQ(out["newDeviceSha256"], foundation::hex_digest_text(new_id));
  auto active = foundation::load_device_identity();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->device_id, new_id);
  EXPECT_TRUE(foundation::input_halt_status().halted) << "the stop stays engaged";

  // The fixture's identity still carries the old device id, while new_id is the one now active.
  // The old id is denied permanently; the new one is told to onboard again, and rfind at position
  // 0 makes that a check of the message's start.
  EXPECT_EQ(outcome_of(authority::check_device_authority(identity.device_id)),
            "device_authority_permanently_denied: this device identity was permanently denied by security rotation");
  EXPECT_EQ(outcome_of(authority::check_standing_authority_rotation(new_id)).rfind("security_reonboarding_required", 0),
            0u);
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(authority::load_profile().fullControlGranted, std::optional<bool>(false));
  // Equality with a result that holds nullopt needs the inspection to succeed and find no latch;
  // an error would not match.
  EXPECT_EQ(archivon::inspect_archivon_security_store(), Result<std::optional<std::int64_t>>(std::nullopt));
  auto bearer = foundation::read_account_record();
  ASSERT_TRUE(bearer);
  EXPECT_FALSE(bearer->has_value());
}

}  // namespace
}  // namespace zorvik::vault
