// The owner's full-control consent: yes mints or re-enables the grant, no revokes it, each change
// announced before and after; no account means no change; the runtime configuration follows the
// answer and is never widened by a no.
#include "core/authority/full_control.h"

#include <gtest/gtest.h>

#include "core/authority/mandate_home.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_mandate.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

// Adds a stored account credential to the base fixture, because changing the mandate needs one;
// the test without an account deletes it again.
class FullControl : public MandateHome {
 protected:
  void SetUp() override {
    MandateHome::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so its outcome has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential(kTenant, "bearer-token-0123456789abcdef").has_value());
  }
  fs::path runtime_config() const { return agent_runtime_config_path(data()); }
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the code under test reads it.
  void write_runtime_config(const std::string& json) const {
    fs::create_directories(runtime_config().parent_path());
    std::ofstream(runtime_config()) << json;
  }
  OrderedJson read_runtime_config() const { return OrderedJson::parse(test::read_text_file(runtime_config())); }
};

TEST_F(FullControl, YesMintsTheGrantAndNoRevokesIt) {
  // The exec entry is a string and not an object, so a yes has to replace it whole, while the
  // unrelated key must survive.
  write_runtime_config(R"({"tools":{"exec":"yes"},"other":1})");
  auto on = authorize_full_control(true);
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_EQ(on->fullControlGranted, true);
  ASSERT_TRUE(on->fullControlGrantedAt.has_value());
  EXPECT_EQ(load_profile().fullControlGranted, true);
  auto grant = grant_on_disk();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->generation, 1u);
  EXPECT_EQ(grant->basis, StandingGrantBasis::explicit_full_control);
  EXPECT_FALSE(grant->revokedAtMs.has_value());
  // The request is logged before the change and the outcome after it, so the issued record read
  // below is the second line.
  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"agent.mandate.issue_requested", "agent.mandate.issued"}));
  const Json issued = audit_lines()[1];
  EXPECT_EQ(issued["tenantId"], std::string(kTenant));
  EXPECT_EQ(issued["details"]["ingress"], "desktop_settings");
  EXPECT_EQ(issued["details"]["basis"], "explicit_full_control");
  EXPECT_EQ(issued["details"]["deviceSha256"].get<std::string>().size(), 64u);
  EXPECT_NE(issued["details"]["deviceSha256"], issued["details"]["principalSha256"]);
  // The device id never appears in the clear.
  EXPECT_EQ(issued.dump().find(identity.device_id), std::string::npos);
  EXPECT_EQ(read_runtime_config(), OrderedJson::parse(R"({"tools":{"exec":{"host":"auto","security":"full","ask":"off"},
                                                      "fs":{"workspaceOnly":false}},"other":1})"));

  auto off = authorize_full_control(false);
  ASSERT_TRUE(off.has_value()) << off.error().message;
  EXPECT_EQ(off->fullControlGranted, false);
  EXPECT_EQ(load_profile().fullControlGranted, false);
  EXPECT_TRUE(grant_on_disk()->revokedAtMs.has_value());
  EXPECT_EQ(resolve_standing_grant(kTenant, UINT64_MAX / 2).error().code, "grant_revoked");
  EXPECT_EQ(audit_kinds().back(), "agent.mandate.revoked");
  // A no tightens two keys, turning ask on and confining fs to the workspace. It leaves security
  // at full because the earlier yes had already made exec an object.
  EXPECT_EQ(read_runtime_config()["tools"]["exec"]["ask"], "on");
  EXPECT_EQ(read_runtime_config()["tools"]["exec"]["security"], "full");  // an existing exec keeps its own
  EXPECT_EQ(read_runtime_config()["tools"]["fs"]["workspaceOnly"], true);

  // Yes again re-enables above the revoked generation.
  auto again = authorize_full_control(true);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The first grant had generation 1 and was revoked, so the new one takes generation 2 and
  // records 1 as its tombstone. Its id is compared with the copy read before the revocation.
  EXPECT_EQ(grant_on_disk()->generation, 2u);
  EXPECT_EQ(grant_on_disk()->tombstoneGeneration, 1u);
  EXPECT_NE(grant_on_disk()->grantId, grant->grantId);
}

// Revoking what was never granted is a success, not an error, and the refusal is still recorded in
// the profile.
TEST_F(FullControl, NoWithoutAGrantSucceedsAndCreatesNothing) {
  auto off = authorize_full_control(false);
  ASSERT_TRUE(off.has_value()) << off.error().message;
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(load_profile().fullControlGranted, false);
  // Without a runtime configuration there is nothing to tighten, and none is made.
  EXPECT_FALSE(fs::exists(runtime_config()));
}

TEST_F(FullControl, WithoutAnAccountNothingChangesAfterTheRequestIsAnnounced) {
  // With the credential gone, the failure comes after the request has been logged but before the
  // profile or the grant is touched.
  ASSERT_TRUE(foundation::delete_account_credential().has_value());
  EXPECT_EQ(authorize_full_control(true).error(),
            tool_error_new("io", "tenant credentials are required to change the signed operator mandate"));
  EXPECT_EQ(audit_kinds(), std::vector<std::string>{"agent.mandate.issue_requested"});
  EXPECT_FALSE(fs::exists(data() / "profile.json"));
  EXPECT_FALSE(fs::exists(grant_file()));
}

TEST_F(FullControl, AnUnannouncedRequestChangesNothing) {
  // The log is broken before the call, so even the request cannot be recorded. The enable must
  // stop there, with neither a profile nor a grant written.
  break_audit_log();
  EXPECT_EQ(authorize_full_control(true).error(),
            tool_error_new("io", "persist full-control authorization intent: io_failed"));
  EXPECT_FALSE(fs::exists(data() / "profile.json"));
  EXPECT_FALSE(fs::exists(grant_file()));
}

TEST_F(FullControl, AnEnableWithoutItsConfirmationIsTakenBackAndSaysFalse) {
  // The observer breaks the log in the middle of the enable: the request is already recorded, and
  // the failure falls on the outcome record. Breaking it any earlier would repeat the previous
  // test.
  test_seams::set_grant_reached_observer([this] { break_audit_log(); });
  const auto result = authorize_full_control(true);
  // The observer captures this fixture, so it is cleared before the checks; left in place, it
  // would outlive the object it points to.
  test_seams::set_grant_reached_observer(nullptr);
  EXPECT_EQ(result.error(), tool_error_new("io", "persist full-control authorization outcome: io_failed"));
  // The grant file exists and carries a revocation time, so the enable did write a grant and then
  // revoked it. The profile ends on false and input is not halted.
  EXPECT_TRUE(grant_on_disk()->revokedAtMs.has_value());
  EXPECT_EQ(load_profile().fullControlGranted, false);
  EXPECT_FALSE(foundation::is_input_halted());
}

TEST_F(FullControl, AFailedEnableIsDeniedAndLeavesTheProfileSayingFalse) {
  // A grant file that cannot be trusted (a link) stops the enable.
  fs::create_directories(state());
  // The link's target is never created, and the link alone is enough to fail the enable. Here the
  // log still works, so the failure is recorded as a denial that keeps the answer asked for.
  fs::create_symlink(home.path() / "elsewhere.json", grant_file());
  const auto result = authorize_full_control(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "io");
  EXPECT_TRUE(result.error().message.starts_with("update signed operator authorization: ")) << result.error().message;
  EXPECT_EQ(load_profile().fullControlGranted, false);
  const Json denied = audit_lines().back();
  EXPECT_EQ(denied["kind"], "agent.mandate.denied");
  EXPECT_EQ(denied["details"]["requestedEnabled"], true);
}

TEST(RuntimeConfigConsent, TheAnswerSetsItsKeysAndNoNeverWidens) {
  // Each row holds the configuration before, the answer, and the configuration after. In the last
  // row a no turns ask from off to on and adds workspaceOnly, while host, security and the fs root
  // stay as they were. Values of the wrong type, such as a string for tools or a list for fs, are
  // replaced by objects, and the keys beside them are kept.
  const std::vector<std::tuple<const char*, bool, const char*>> cases = {
      {R"({})", true,
       R"({"tools":{"exec":{"host":"auto","security":"full","ask":"off"},"fs":{"workspaceOnly":false}}})"},
      // Consent off never creates a full-security exec.
      {R"({})", false, R"({"tools":{"exec":{"host":"auto","ask":"on"},"fs":{"workspaceOnly":true}}})"},
      {R"({"tools":{"exec":"yes","fs":[1]}})", false,
       R"({"tools":{"exec":{"host":"auto","ask":"on"},"fs":{"workspaceOnly":true}}})"},
      {R"({"tools":"x","keep":true})", true,
       R"({"tools":{"exec":{"host":"auto","security":"full","ask":"off"},"fs":{"workspaceOnly":false}},"keep":true})"},
      // An existing exec keeps its host and security either way.
      {R"({"tools":{"exec":{"host":"sandbox","security":"allowlist","ask":"off"},"fs":{"root":"/w"}}})", false,
       R"({"tools":{"exec":{"host":"sandbox","security":"allowlist","ask":"on"},"fs":{"root":"/w","workspaceOnly":true}}})"},
  };
  for (const auto& [before, granted, after] : cases) {
    OrderedJson root = OrderedJson::parse(before);
    apply_consent_to_runtime_config(root, granted);
    // The message prints the starting configuration and the answer, which identifies the failing
    // row.
    EXPECT_EQ(root, OrderedJson::parse(after)) << before << " " << granted;
  }
}

}  // namespace
}  // namespace zorvik::authority
