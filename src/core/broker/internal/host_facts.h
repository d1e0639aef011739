// The facts of the host a material action is bound to (seven forms), captured before the owner
// reviews the action and again before it runs, their JSON form, the captures this build can
// make, and the match between an approved action and the call that claims it. Used by the
// dispatch's effect admission and by the reviewed-target checks.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/records.h"
#include "core/browser/approved_actions.h"
#include "core/foundation/delete_target.h"
#include "core/git/preflight.h"
#include "core/toolkit/host_pin.h"
#include "core/vault/vault_store.h"

namespace zorvik::broker {

using GitPreflightFacts = git::GitPreflightFacts;

using DeleteTargetFacts = foundation::DeleteTargetFacts;

using BrowserActionCommitment = browser::BrowserActionCommitment;

struct McpCallFacts {
  std::string server;
  std::string transport;
  std::string canonical_url;
  bool has_auth = false;
  std::optional<std::string> loopback_config_sha256;
  std::string tool;
  std::string arguments_sha256;
  bool operator==(const McpCallFacts&) const = default;
};

struct DeviceRotationFacts {
  std::string transaction_id;
  std::string tenant_id;
  std::string principal_id;
  std::string old_device_id;
  std::string old_device_sha256;
  std::int64_t latch_recorded_at = 0;
  std::string latch_proof_sha256;
  std::string args_sha256;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const DeviceRotationFacts&) const = default;
};

using VaultReadFacts = vault::VaultReadFacts;

struct TeamsEnableFacts {
  bool microsoft_connected = false;
  bool scope_already_granted = false;
  std::string requested_scope;
  bool enabled = false;
  bool paired = false;
  std::string config_sha256;
  bool operator==(const TeamsEnableFacts&) const = default;
};

using CapturedHostFacts = std::variant<GitPreflightFacts, DeleteTargetFacts, BrowserActionCommitment, McpCallFacts,
                                       DeviceRotationFacts, VaultReadFacts, TeamsEnableFacts>;

// The facts as a JSON object (absent optional texts as null; the browser form leaves "type" out
// when absent). Its canonical form orders the members by key.
Json serialize_host_facts(const CapturedHostFacts& facts);

// The material facts of a call, captured afresh by the tool's material preflight trait. A
// delete target is captured here (path resolved as the file tools resolve it; recursive only for the JSON value true).
// A credential read is captured from the stored entry (no key is needed).
// A destructive Git action is captured from the repository on a Git tool thread.
// A device rotation is bound to the armed exposure latch of the document index, the active
// device and `args_sha256`, the call's arguments digest, under a fresh transaction id.
// Forms whose subsystem this build lacks (browser, MCP, Teams)
// refuse with "unavailable"; a material tool with no form at all is
// "material_preflight_unavailable". Every capture first checks the host pin. A capture that
// reads much (a delete target) ends when `stop` (the turn's) or the emergency stop is engaged.
Result<CapturedHostFacts> capture_material_host_facts(const toolkit::HostPin& pin,
                                                      const foundation::AuthorityScope& session,
                                                      const LocalToolDefinition& tool,
                                                      const broker::LocalToolInvocation& invocation,
                                                      std::uint64_t now_ms, std::stop_token stop = {},
                                                      std::string_view args_sha256 = {});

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
