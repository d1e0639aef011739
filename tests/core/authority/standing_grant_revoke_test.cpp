// Revoking the standing grant: the high-water first, then the revoked record, read back; an
// older copy put back stays void; a process killed between the two steps is finished later.
#include "core/authority/standing_grant_revoke.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "core/authority/grant_high_water.h"
#include "core/authority/grant_home.h"
#include "core/authority/standing_grant_load.h"

namespace zorvik::authority {
namespace {

std::uint64_t stored_high_water(const foundation::DeviceIdentity& identity) {
  auto stored = read_grant_high_water(kTenant, identity.device_id, identity);
  return stored && *stored ? (*stored)->deniedThroughGeneration : 0;
}

using StandingGrantRevoke = GrantHome;

TEST_F(StandingGrantRevoke, RevokesOnceRaisingTheHighWaterFirst) {
  EXPECT_EQ(revoke_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_missing", "standing autonomy grant is missing"));
  const StandingGrantRecord active = active_grant(2);
  publish(active);
  // Before the grant's issue time the verification itself refuses it, and nothing is written.
  EXPECT_EQ(revoke_standing_grant(kTenant, active.issuedAtMs - 1).error().code, "grant_not_yet_valid");
  EXPECT_EQ(stored_high_water(identity), 0u);

  EXPECT_EQ(revoke_standing_grant(kTenant, kNow).value(), true);
  auto file = read_standing_grant_file(grant_file()).value();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->revokedAtMs, kNow);
  EXPECT_EQ(file->tombstoneGeneration, 2u);
  EXPECT_EQ(file->grantId, active.grantId);
  EXPECT_EQ(python_verify("standing", grant_file()), "");
  EXPECT_EQ(stored_high_water(identity), 2u);
  EXPECT_EQ(revoke_standing_grant(kTenant, kNow + 5).value(), false);
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error().code, "grant_revoked");

  // A copy of an older active grant put back is refused for good.
  publish(active_grant(1));
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_rollback_detected",
                           "standing grant generation is below the device-secure revocation high-water"));
  EXPECT_EQ(revoke_standing_grant(kTenant, kNow).error().code, "grant_rollback_detected");
  // A re-enabled grant above the high-water is valid again.
  publish(active_grant(3));
  EXPECT_TRUE(resolve_standing_grant(kTenant, kNow).has_value());
}

#ifdef ZORVIK_TEST_SEAMS
// Killed after the high-water was raised and before the file was replaced: the next start reads
// the grant as revoked (not as a rollback for ever), and the next revocation finishes the job.
TEST_F(StandingGrantRevoke, AKillBetweenHighWaterAndReplacementIsFinishedLater) {
  const StandingGrantRecord active = active_grant(4);
  publish(active);
  EXPECT_EXIT(
      {
        test_seams::set_revocation_high_water_observer([] { std::raise(SIGKILL); });
        (void)revoke_standing_grant(kTenant, kNow);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(stored_high_water(identity), 4u);
  EXPECT_EQ(read_standing_grant_file(grant_file()).value(), active);
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error(),
            tool_error_new("grant_revoked", "standing autonomy grant has been revoked"));

  EXPECT_EQ(revoke_standing_grant(kTenant, kNow + 1).value(), true);
  auto file = read_standing_grant_file(grant_file()).value();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->revokedAtMs, kNow + 1);
  EXPECT_EQ(file->generation, 4u);
  EXPECT_EQ(revoke_standing_grant(kTenant, kNow + 2).value(), false);
  EXPECT_EQ(resolve_standing_grant(kTenant, kNow).error().code, "grant_revoked");
}
#endif

}  // namespace
}  // namespace zorvik::authority
