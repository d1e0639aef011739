// The approved-action match: every bound field of the call, the step-up's method and age,
// and the approval's expiry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/broker/internal/host_facts.h"

namespace zorvik::broker {
namespace {

// Takes one approval that matches one call, changes a single thing per case and asks
// verify_material_approval_match whether the pair still matches. This constant is the time of the
// check, and the step-up age and both expiries are set relative to it, so the real clock plays no
// part. The approval's base values are copied from the call and its digests, so the first case
// matches and a later refusal is due to its one change.
constexpr std::uint64_t kConfirmedAt = 1'800'000'000'000;

TEST(ApprovalMatch, OnlyTheExactFreshlyConfirmedCallMatches) {
  foundation::SessionDigestKey key;
  key.fill(3);
  broker::LocalToolInvocation inv;
  inv.broker_session_id = "bs";
  inv.turn_id = "t";
  inv.sequence = 4;
  inv.tool_name = "files.deletePermanent";
  inv.schema_sha256 = std::string(64, 'a');
  inv.args = Json{{"path", "/tmp/x"}};
  inv.required_capabilities = {"files:write"};
  inv.nonce = std::string(40, 'n');
  inv.expires_at_ms = kConfirmedAt + 60000;
  broker::InvocationDigests digests;
  digests.session = std::string(64, 's');
  digests.envelope = std::string(64, 'e');

  ApprovedMaterialAction base;
  base.session_sha256 = digests.session;
  base.envelope_sha256 = digests.envelope;
  // Computed with the same key that the check is given, so changing an argument of the call
  // afterwards leaves this digest behind.
  base.args_sha256 = *broker::canonical_digest(key, inv.args);
  base.broker_session_id = "bs";
  base.turn_id = "t";
  base.sequence = 4;
  base.tool_name = inv.tool_name;
  base.schema_sha256 = inv.schema_sha256;
  base.nonce = inv.nonce;
  base.required_capabilities = {"files:write"};
  base.step_up_method = "owner_confirmation";
  base.step_up_at_ms = kConfirmedAt - 300000;
  // Equal to the call's own expiry, the latest that is accepted: one millisecond more is refused
  // as outliving the call.
  base.expires_at_ms = kConfirmedAt + 60000;

  struct Case {
    std::string name;
    std::function<void(ApprovedMaterialAction&, broker::LocalToolInvocation&)> change;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"as approved, step-up exactly 300000 ms old", [](auto&, auto&) {}, true},
      {"password", [](auto& a, auto&) { a.step_up_method = "password"; }, true},
      {"an unknown method", [](auto& a, auto&) { a.step_up_method = "sms"; }, false},
      {"step-up 300001 ms old", [](auto& a, auto&) { a.step_up_at_ms = kConfirmedAt - 300001; }, false},
      {"step-up in the future", [](auto& a, auto&) { a.step_up_at_ms = kConfirmedAt + 1; }, false},
      {"new nonce", [](auto&, auto& i) { i.nonce = std::string(40, 'm'); }, false},
      {"new sequence", [](auto&, auto& i) { i.sequence = 5; }, false},
      {"one changed argument", [](auto&, auto& i) { i.args["path"] = "/tmp/y"; }, false},
      {"another tool", [](auto&, auto& i) { i.tool_name = "files.delete"; }, false},
      {"approval expired", [](auto& a, auto&) { a.expires_at_ms = kConfirmedAt - 1; }, false},
      {"approval outlives the call", [](auto& a, auto&) { a.expires_at_ms = kConfirmedAt + 60001; }, false},
      {"capabilities differ", [](auto& a, auto&) { a.required_capabilities = {"files:read"}; }, false},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    ApprovedMaterialAction action = base;
    broker::LocalToolInvocation call = inv;
    c.change(action, call);
    // The digests stay the same even when the call was changed, so a new nonce or sequence has to
    // be noticed by comparing the fields themselves.
    const auto r = verify_material_approval_match(key, call, action, digests, kConfirmedAt);
    EXPECT_EQ(r.has_value(), c.matches) << c.name;
    if (!r) {
      // Every refusal carries the same error, so the caller does not learn which field differed.
      EXPECT_EQ(r.error(), (Error{"approval_denied", "material action approval does not match this invocation"}));
    }
  }
}

}  // namespace
}  // namespace zorvik::broker
