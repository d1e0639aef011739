// A home ready for a device identity rotation: a device identity, an active standing grant of
// that device, full control on in the profile, the account's bearer in the (private) Secret
// Service and the document index's exposure latch armed. Views of every store the rotation
// changes, and the check of the end state a committed rotation must leave.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "core/archivon/index_db.h"
#include "core/authority/profile.h"
#include "core/authority/standing_grant.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/vault/rotation.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::vault {

inline constexpr std::string_view kRotationTenant = "tenant-7f3a";
inline constexpr std::string_view kRotationPrincipal = "owner-1";
inline constexpr std::string_view kRotationTx = "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e10";
inline constexpr std::int64_t kLatchAt = 1765843200;

// Releases the emergency stop as the owner would, so that later calls of the process take fresh
// leases (its release being blocked is a state of the test that set it).
inline void release_halt() {
  foundation::input_halt_state().release_blocked.store(false);
  foundation::input_halt_release([](std::string_view, const Json&) { return Result<void>(); });
}

// "ok", or the error's code and message.
template <typename T>
std::string outcome_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The home is armed in SetUp; `arm_home_at` arms another one (the crash test takes one per run).
class RotationHome : public test::AccountCredentialTest {
 public:
  test::TempDir root;
  std::unique_ptr<test::ScopedEnv> home_env;
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv xdg_env{"XDG_DATA_HOME", std::nullopt};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  std::filesystem::path home;
  foundation::DeviceIdentity identity;
  std::string old_seed;  // the old identity's private key text as its file holds it

  void SetUp() override {
    AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    arm_home_at(root.path() / "home");
  }
  void TearDown() override {
    release_halt();
    AccountCredentialTest::TearDown();
  }

  void arm_home_at(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    home_env.reset();
    home_env = std::make_unique<test::ScopedEnv>("HOME", folder.string());
    home = folder;
    auto made = foundation::ensure_device_identity();
    ASSERT_TRUE(made) << made.error().message;
    identity = *made;
    old_seed = Json::parse(slurp(identity_file()))["privateKey"].get<std::string>();

    auto grant_path = authority::standing_grant_path();
    ASSERT_TRUE(grant_path);
    ASSERT_TRUE(authority::ensure_authorization_directories(*grant_path));
    auto grant = authority::new_explicit_standing_grant(kRotationTenant, identity, 1, 0, now_unix_ms() - 1000);
    auto bytes = authority::write_standing_grant(grant);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(authority::write_standing_grant_file(*grant_path, *bytes, false));

    authority::Profile profile = authority::default_profile();
    profile.user.name = "Ada";
    profile.fullControlGranted = true;
    profile.fullControlGrantedAt = "2026-12-01T10:00:00.000Z";
    profile.savedAt = "2026-12-01T10:00:00.000Z";
    ASSERT_TRUE(authority::write_profile_file(profile));

    ASSERT_TRUE(foundation::save_account_credential(kRotationTenant, "bearer-for-rotation-tests"));

    auto index = archivon::open_archivon_index();
    ASSERT_TRUE(index) << index.error().message;
    index_sql(
        "INSERT INTO archivon_security_state VALUES ('device_identity_indexed_rotation_required', "
        "'rotation_required', " +
        std::to_string(kLatchAt) + ");");
    ASSERT_EQ(latch(), std::optional<std::int64_t>(kLatchAt));
  }

  std::filesystem::path data() const { return home / ".zorvik-studio"; }
  std::filesystem::path identity_file() const { return data() / "device-identity.json"; }
  std::filesystem::path grant_file() const { return data() / "state" / std::string(authority::kStandingGrantFileName); }
  std::filesystem::path grant_archive(std::string_view tx = kRotationTx) const {
    return data() / "state" / ("operator-autonomy-grant.rotation-" + std::string(tx) + ".archived");
  }
  std::filesystem::path staged_file(std::string_view tx = kRotationTx) const {
    return data() / (".device-identity.rotation-" + std::string(tx) + ".staged");
  }
  std::filesystem::path archived_identity(std::string_view tx = kRotationTx) const {
    return data() / ("device-identity.rotation-" + std::string(tx) + ".archived");
  }
  std::filesystem::path rotation_folder() const { return data() / "security-rotation"; }

  std::string index_sql(const std::string& sql) const {
    auto r = test::run_process({"/usr/bin/sqlite3", "-batch", (data() / "archivon.sqlite3").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
  }
  static std::optional<std::int64_t> latch() {
    auto read = archivon::inspect_archivon_security_store();
    EXPECT_TRUE(read) << outcome_of(read);
    return read ? *read : std::nullopt;
  }
  static std::string active_device_id() {
    auto active = foundation::load_device_identity();
    return active ? active->device_id : "unreadable: " + active.error().code;
  }
  static bool credential_stored() {
    auto record = foundation::read_account_record();
    EXPECT_TRUE(record);
    return record && record->has_value();
  }
  static std::optional<bool> full_control() { return authority::load_profile().fullControlGranted; }

  // The approval the broker would capture for this home.
  DeviceRotationPreflight preflight(std::string_view tx = kRotationTx) const {
    DeviceRotationPreflight p;
    p.transactionId = std::string(tx);
    p.tenantId = std::string(kRotationTenant);
    p.principalId = std::string(kRotationPrincipal);
    p.oldDeviceId = identity.device_id;
    p.oldDeviceSha256 = foundation::hex_digest_text(identity.device_id);
    p.latchRecordedAt = kLatchAt;
    p.latchProofSha256 = archivon::rotation_latch_proof_sha256(kLatchAt, identity.device_id);
    p.argsSha256 = std::string(64, 'a');
    p.expiresAtMs = now_unix_ms() + 60'000;
    return p;
  }
  // A new journal of that approval, written, as the tool writes it.
  foundation::RotationJournal written_journal(std::string_view tx = kRotationTx) const {
    const auto p = preflight(tx);
    foundation::RotationJournal j;
    j.transactionId = p.transactionId;
    j.tenantId = p.tenantId;
    j.principalId = p.principalId;
    j.oldDeviceId = p.oldDeviceId;
    j.oldDeviceSha256 = p.oldDeviceSha256;
    j.latchProofSha256 = p.latchProofSha256;
    j.argsSha256 = p.argsSha256;
    j.expiresAtMs = p.expiresAtMs;
    j.updatedAtMs = now_unix_ms();
    EXPECT_TRUE(foundation::write_rotation_journal(j));
    return j;
  }
  static foundation::RotationJournal stored_journal() {
    auto j = foundation::device_rotation_journal_codec();
    EXPECT_TRUE(j && *j) << outcome_of(j);
    return j && *j ? **j : foundation::RotationJournal{};
  }

  // Every regular file under the home whose bytes hold the old private key.
  std::vector<std::string> files_holding_old_seed() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      if (entry.is_regular_file() && slurp(entry.path()).find(old_seed) != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }

  // What a committed rotation of `tx` leaves, checked store by store.
  void expect_committed_end_state(std::string_view tx = kRotationTx) const {
    auto journal = foundation::device_rotation_journal_codec();
    ASSERT_TRUE(journal && *journal) << outcome_of(journal);
    const auto& j = **journal;
    EXPECT_EQ(j.transactionId, tx);
    EXPECT_EQ(j.phase, foundation::RotationPhase::committed);
    ASSERT_TRUE(j.newDeviceId);
    EXPECT_EQ(active_device_id(), *j.newDeviceId);
    EXPECT_EQ(j.newDeviceSha256, foundation::hex_digest_text(*j.newDeviceId));
    EXPECT_NE(*j.newDeviceId, identity.device_id);
    EXPECT_EQ(foundation::is_device_denied(identity.device_id), Result<bool>(true));
    EXPECT_EQ(files_holding_old_seed(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(staged_file(tx)));
    EXPECT_FALSE(std::filesystem::exists(grant_file()));
    auto archived = authority::read_standing_grant_file(grant_archive(tx));
    ASSERT_TRUE(archived && *archived) << "the revoked grant is kept aside";
    EXPECT_TRUE((*archived)->revokedAtMs.has_value());
    EXPECT_FALSE(credential_stored());
    EXPECT_EQ(full_control(), std::optional<bool>(false));
    EXPECT_EQ(latch(), std::nullopt);
  }
};

}  // namespace zorvik::vault
