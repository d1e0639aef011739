// The standing mandate before a turn: a grant only after the owner's yes, once; a grant of
// another tenant archived; a revoked grant never recreated; a grant whose confirming event cannot
// be written taken back; a rotation refusing everything.
#include "core/authority/standing_mandate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/authority/mandate_home.h"
#include "core/authority/profile.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_grant_revoke.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/state_file.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

std::string profile_with(const char* consent) {
  return std::string(R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)") +
         R"("savedAt":null,"fullControlGranted":)" + consent + R"(,"fullControlGrantedAt":null,"version":1})";
}

class StandingMandate : public MandateHome {
 protected:
  // A grant of another tenant on this device, published as the grant file.
  void publish_foreign() const {
    StandingGrantRecord r = active_grant(4);
    r.tenantId = "tenant-other";
    sign_standing_grant(r, identity);
    publish(r);
  }
};

TEST_F(StandingMandate, OnlyTheOwnersYesMintsAGrantAndOnlyOnce) {
  // Never asked and declined both leave the mandate missing, with nothing written.
  for (const char* consent : {"null", "false"}) {
    write_profile_json(profile_with(consent));
    EXPECT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value()) << consent;
    EXPECT_FALSE(fs::exists(grant_file())) << consent;
    EXPECT_TRUE(audit_kinds().empty()) << consent;
  }
  // No profile at all is the same as never asked.
  fs::remove(data() / "profile.json");
  EXPECT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value());
  EXPECT_FALSE(fs::exists(grant_file()));

  write_profile_json(profile_with("true"));
  ASSERT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value());
  auto grant = grant_on_disk();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->basis, StandingGrantBasis::explicit_full_control);
  EXPECT_EQ(grant->generation, 1u);
  EXPECT_EQ(grant->tenantId, kTenant);
  EXPECT_TRUE(resolve_standing_grant(kTenant, kNow).has_value());
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "agent.mandate.migration_requested");
  EXPECT_EQ(lines[0]["details"], (Json{{"basis", "legacy_profile_full_control_true"}, {"deviceBound", true}}));
  EXPECT_EQ(lines[0]["surface"], "authorization");
  EXPECT_EQ(lines[0]["tenantId"], std::string(kTenant));
  EXPECT_EQ(lines[1]["kind"], "agent.mandate.migrated");
  EXPECT_EQ(lines[1]["details"], (Json{{"basis", "explicit_full_control"}, {"deviceBound", true}, {"generation", 1}}));

  // Once a grant exists the migration is done.
  EXPECT_TRUE(ensure_standing_mandate(kTenant, kNow + 5).has_value());
  EXPECT_EQ(audit_lines().size(), 2u);
  EXPECT_EQ(grant_on_disk(), grant);
}

// A profile another user could have placed or changed is read as absent, with a line on standard
// error: its consent never mints a grant, and a link to an endless device is not read at all.
TEST_F(StandingMandate, AProfileThatIsNotAPrivateFileGivesNoConsent) {
  const fs::path profile = data() / "profile.json";
  const fs::path elsewhere = home.path() / "consent.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a consenting profile",
       [&] {
         test::write_private_file(elsewhere, profile_with("true"));
         fs::create_symlink(elsewhere, profile);
       }},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", profile); }},
      {"writable by the group",
       [&] {
         write_profile_json(profile_with("true"));
         fs::permissions(profile, fs::perms::group_write, fs::perm_options::add);
       }},
      {"readable by others",
       [&] {
         write_profile_json(profile_with("true"));
         fs::permissions(profile, fs::perms::others_read, fs::perm_options::add);
       }},
      {"larger than any profile",
       [&] { write_profile_json(profile_with("true") + std::string(kProfileByteBound, ' ')); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(profile.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove(profile);
    c.plant();
    testing::internal::CaptureStderr();
    const auto ensured = ensure_standing_mandate(kTenant, kNow);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ensured.has_value()) << c.name;
    EXPECT_FALSE(fs::exists(grant_file())) << c.name;
    EXPECT_EQ(load_profile(), default_profile()) << c.name;
    EXPECT_NE(said.find("[profile] " + profile.string() + " is read as absent: "), std::string::npos)
        << c.name << ": " << said;
  }
  // Made private again, the same consent is the owner's.
  fs::remove(profile);
  write_profile_json(profile_with("true"));
  ASSERT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value());
  EXPECT_TRUE(fs::exists(grant_file()));
}

TEST_F(StandingMandate, AGrantOfAnotherTenantIsArchivedAndReplaced) {
  write_profile_json(profile_with("true"));
  publish_foreign();
  ASSERT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value());

  std::vector<std::string> archives;
  for (const auto& entry : fs::directory_iterator(state())) {
    const std::string name = entry.path().filename().string();
    if (name != std::string(kStandingGrantFileName)) archives.push_back(name);
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      archives[0], std::regex(R"(operator-autonomy-grant-v1\.json\.superseded\.1800000000000\.)"
                              R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json)")))
      << archives[0];
  EXPECT_EQ(grant_on_disk()->tenantId, kTenant);

  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"agent.mandate.foreign_grant_supersede_requested",
                                                     "agent.mandate.foreign_grant_superseded",
                                                     "agent.mandate.migration_requested", "agent.mandate.migrated"}));
  const Json superseded = audit_lines()[1];
  EXPECT_EQ(superseded["severity"], "warning");
  EXPECT_EQ(superseded["details"]["reason"], "tenant_mismatch");
  EXPECT_EQ(superseded["details"]["previousTenantSha256"], sha256_hex_text("tenant-other"));
  EXPECT_EQ(superseded["details"]["previousDeviceSha256"], sha256_hex_text(identity.device_id));
  EXPECT_EQ(superseded["details"]["previousGeneration"], 4);
  EXPECT_EQ(superseded["details"]["archivedFileName"], archives[0]);
}

TEST_F(StandingMandate, ARevokedGrantIsNeverRecreatedEvenWhenItsFileIsDeleted) {
  write_profile_json(profile_with("true"));
  ASSERT_TRUE(ensure_standing_mandate(kTenant, kNow).has_value());
  ASSERT_TRUE(revoke_standing_grant(kTenant, kNow + 10).value());
  fs::remove(grant_file());
  EXPECT_TRUE(ensure_standing_mandate(kTenant, kNow + 20).has_value());
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(
      mint_standing_grant(kTenant, true, kNow + 20).error(),
      tool_error_new("grant_revoked", "a monotonic deny tombstone prevents recreating deleted standing authority"));
}

TEST_F(StandingMandate, DecliningRevokesAnExistingGrant) {
  EXPECT_EQ(mint_standing_grant(kTenant, false, kNow).error(),
            tool_error_new("authorization_denied", "the profile explicitly declined full-control authorization"));
  ASSERT_TRUE(mint_standing_grant(kTenant, true, kNow).has_value());
  EXPECT_EQ(mint_standing_grant(kTenant, false, kNow + 1).error(),
            tool_error_new("grant_revoked", "the profile declined full control and the standing grant is revoked"));
  EXPECT_EQ(grant_on_disk()->revokedAtMs, kNow + 1);
}

TEST_F(StandingMandate, AGrantWhoseConfirmationCannotBeWrittenIsTakenBack) {
  write_profile_json(profile_with("true"));
  test_seams::set_grant_reached_observer([this] { break_audit_log(); });
  const auto result = ensure_standing_mandate(kTenant, kNow);
  test_seams::set_grant_reached_observer(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), tool_error_new("migration_persist_migration_outcome_failed", "io_failed"));
  auto grant = grant_on_disk();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->revokedAtMs, kNow + 1);
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow + 2).error().code, "grant_revoked");
  // Taking it back was confirmed, so nothing had to be stopped.
  EXPECT_FALSE(foundation::is_input_halted());
}

#ifdef ZORVIK_TEST_SEAMS
// Another thread of the process starting a program while the grant is being written: the
// forked child holds the grant's descriptor until its exec. The check of the published grant,
// and every reader after it, must not meet the writer's lock through it.
TEST_F(StandingMandate, AProgramStartedWhileTheGrantIsWrittenDoesNotFailTheMinting) {
  write_profile_json(profile_with("true"));
  // A child forked as each file of the minting, the grant among them, has its bytes on disk and
  // is still held by its writer; every child lives until the minting has ended.
  std::vector<std::unique_ptr<test::ForkedDescriptorHolder>> holders;
  foundation::test_seams::set_step_observer([&holders](foundation::test_seams::Step step) {
    if (step == foundation::test_seams::Step::temporary_synced)
      holders.push_back(std::make_unique<test::ForkedDescriptorHolder>());
  });
  const auto result = ensure_standing_mandate(kTenant, kNow);
  foundation::test_seams::set_step_observer(nullptr);
  ASSERT_FALSE(holders.empty());
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  const auto resolved = resolve_standing_grant(kTenant, kNow);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ(grant_on_disk(), *resolved);
  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"agent.mandate.migration_requested", "agent.mandate.migrated"}));
}
#endif

TEST_F(StandingMandate, FailuresNameTheirStepAndAreAudited) {
  write_profile_json(profile_with("true"));
  fs::create_directories(data() / "security-rotation");
  std::ofstream(data() / "security-rotation" / "device-rotation-journal-v1.json") << "{}";
  EXPECT_EQ(ensure_standing_mandate(kTenant, kNow).error(),
            tool_error_new("migration_verify_standing_mandate_failed", "security_rotation_required"));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.mandate.migration_failed");
  EXPECT_EQ(lines[0]["details"], (Json{{"reason", "security_rotation_required"}, {"step", "verify_standing_mandate"}}));

  fs::remove_all(data() / "security-rotation");
  break_audit_log();
  EXPECT_EQ(ensure_standing_mandate(kTenant, kNow).error(),
            tool_error_new("migration_persist_migration_intent_failed", "io_failed"));
  EXPECT_FALSE(fs::exists(grant_file()));
}

}  // namespace
}  // namespace zorvik::authority
