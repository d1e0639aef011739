// The engine's turn-end and checkpoint audit details carry keyed digests, never the ids.
#include <gtest/gtest.h>

#include "core/engine/audit_details.h"

namespace zorvik::engine {
namespace {

// Builds the engine's failed-turn and checkpoint audit details as JSON with a fixed digest key,
// then compares the id fields with digests computed separately under that key. Both serialised
// objects are then searched for the raw ids, so an id that leaks through some other field is
// caught too.
TEST(EngineAuditDetails, IdsOnlyAsKeyedDigests) {
  foundation::SessionDigestKey key{};
  key[0] = 9;
  const Json failed = turn_failed_audit_details(
      key, TurnFailedAudit{"turn-77", "session-42", TurnStatus::timeout, "Model: turn_timeout", "Timed out.", true});
  EXPECT_EQ(failed["turnSha256"], zorvik::foundation::keyed_digest_hex(key, "turn-77"));
  EXPECT_EQ(failed["sessionSha256"], zorvik::foundation::keyed_digest_hex(key, "session-42"));
  // The failure kind is filtered, not lowercased: "Model: turn_timeout" loses its capital M, the
  // colon and the space, while the underscore stays.
  EXPECT_EQ(failed["failureKind"], "odelturn_timeout");
  EXPECT_EQ(failed["status"], "timeout");
  EXPECT_EQ(failed["runtimeBackend"], "agent_session");
  const Json checkpoint =
      turn_checkpoint_audit_details(key, TurnCheckpointAudit{"turn-77", 2, SequenceRange{3, 14}, 6, 1200, "ab"});
  EXPECT_EQ(checkpoint["turnSha256"], zorvik::foundation::keyed_digest_hex(key, "turn-77"));
  EXPECT_EQ(checkpoint["coversSequences"], Json::array({3, 14}));
  // With only the turn id given there is no covered range, and the member reads as null.
  EXPECT_TRUE(turn_checkpoint_audit_details(key, TurnCheckpointAudit{"turn-77"})["coversSequences"].is_null());
  for (const Json* details : {&failed, &checkpoint}) {
    const std::string text = json_text(*details);
    EXPECT_EQ(text.find("turn-77"), std::string::npos) << text;
    EXPECT_EQ(text.find("session-42"), std::string::npos) << text;
    EXPECT_FALSE(details->contains("turnId"));
  }
  // Another key gives other digests: the digest is keyed, not a plain hash.
  foundation::SessionDigestKey other{};
  EXPECT_NE(turn_checkpoint_audit_details(other, TurnCheckpointAudit{"turn-77"})["turnSha256"],
            checkpoint["turnSha256"]);
}

}  // namespace
}  // namespace zorvik::engine
