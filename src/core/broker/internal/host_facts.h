// The owner's step-up approval of one exact material call and its match against the call that
// claims it. Used by the dispatch's effect admission and the step-up re-verification.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/records.h"
#include "core/foundation/authority_scope.h"

namespace zorvik::broker {

// "material_preflight_unavailable": a material tool whose catalogue entry names no capture of the
// facts the owner would review.
Error material_preflight_unavailable();

// The owner's step-up approval of one exact call, as the material execution path hands it in.
struct ApprovedMaterialAction {
  std::string session_sha256;   // the call's authority digest
  std::string envelope_sha256;  // the call's invocation digest
  std::string args_sha256;
  std::string broker_session_id;
  std::string turn_id;
  std::uint32_t sequence = 0;
  std::string tool_name;
  std::string schema_sha256;
  std::string nonce;
  std::vector<std::string> required_capabilities;
  std::string step_up_method;
  std::uint64_t step_up_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
};

inline constexpr std::uint64_t kStepUpFreshnessMs = 300000;

// Whether the step-up method counts as a fresh re-authentication: "password", "biometric",
// "security_key", and "owner_confirmation", the confirmation this system itself performs.
bool is_accepted_step_up_method(std::string_view method);

// None when the action approves exactly this call at `now_ms`; else "approval_denied" "material
// action approval does not match this invocation". The arguments digest is taken afresh.
Result<void> verify_material_approval_match(const foundation::SessionDigestKey& key,
                                            const broker::LocalToolInvocation& invocation,
                                            const ApprovedMaterialAction& action,
                                            const broker::InvocationDigests& digests, std::uint64_t now_ms);

}  // namespace zorvik::broker
