/*
 * Decides whether an owner's step-up approval covers the one material call that presents it. The
 * approval is compared field by field with the invocation and its digests, and any mismatch ends
 * in the same approval_denied answer.
 */
#include "core/broker/internal/host_facts.h"

#include <set>

namespace zorvik::broker {

Error material_preflight_unavailable() {
  return tool_error_new("material_preflight_unavailable",
                        "material execution is disabled until the host can capture and replay the same canonical "
                        "effect object across review");
}

bool is_accepted_step_up_method(std::string_view method) {
  return method == "password" || method == "biometric" || method == "security_key" || method == "owner_confirmation";
}

Result<void> verify_material_approval_match(const foundation::SessionDigestKey& key,
                                            const broker::LocalToolInvocation& invocation,
                                            const ApprovedMaterialAction& action,
                                            const broker::InvocationDigests& digests, std::uint64_t now_ms) {
  auto args = broker::canonical_digest(key, invocation.args);
  // Sets make the order and repetition of capabilities irrelevant, while one extra or one absent
  // name still breaks equality.
  const std::set<std::string> approved(action.required_capabilities.begin(), action.required_capabilities.end());
  const std::set<std::string> required(invocation.required_capabilities.begin(),
                                       invocation.required_capabilities.end());
  // The step-up must not lie in the future; testing that first also keeps the unsigned subtraction
  // from wrapping. With a step-up at 1000000, 1300000 is still fresh and 1300001 is not.
  const bool fresh = is_accepted_step_up_method(action.step_up_method) && action.step_up_at_ms <= now_ms &&
                     now_ms - action.step_up_at_ms <= kStepUpFreshnessMs;
  // A failed arguments digest counts as a mismatch, and testing it first guards the dereference of
  // args further on. The approval must be unexpired and may not outlive the invocation.
  const bool matches = args && action.session_sha256 == digests.session && action.envelope_sha256 == digests.envelope &&
                       action.broker_session_id == invocation.broker_session_id &&
                       action.turn_id == invocation.turn_id && action.sequence == invocation.sequence &&
                       action.tool_name == invocation.tool_name && action.schema_sha256 == invocation.schema_sha256 &&
                       action.nonce == invocation.nonce && action.args_sha256 == *args && approved == required &&
                       fresh && now_ms <= action.expires_at_ms && action.expires_at_ms <= invocation.expires_at_ms;
  if (matches) return {};
  return fail(tool_error_new("approval_denied", "material action approval does not match this invocation"));
}

}  // namespace zorvik::broker
