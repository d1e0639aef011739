#include "core/authority/full_control.h"

#include <cstdio>
#include <limits>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/uuid.h"
#include "core/authority/grant_high_water.h"
#include "core/authority/standing_grant_load.h"
#include "core/authority/standing_grant_revoke.h"
#include "core/authority/standing_mandate.h"
#include "core/foundation/audit.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::authority {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBasis = "explicit_full_control";
constexpr const char* kIngress = "desktop_settings";

Result<void> append_consent_event(const std::optional<std::string>& tenant, std::string kind, std::string severity,
                                  std::string summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = std::move(summary);
  event.surface = "authorization";
  event.tenantId = tenant;
  event.details = std::move(details);
  return foundation::append_audit_event(std::move(event));
}

void stamp_consent(Profile& profile, bool granted) {
  const std::string now = foundation::now_rfc3339_millis();
  profile.fullControlGranted = granted;
  profile.fullControlGrantedAt = now;
  if (!profile.savedAt) profile.savedAt = now;
}

// Keyed digests of this device and its actor under the tenant's ledger privacy key; null when
// the device identity cannot be read.
std::pair<Json, Json> device_digests(std::string_view tenant) {
  auto identity = foundation::load_device_identity();
  if (!identity) return {nullptr, nullptr};
  foundation::SessionDigestKey key = foundation::ledger_privacy_hmac(identity->key_pair.seed, tenant);
  std::pair<Json, Json> out{foundation::keyed_digest_hex(key, identity->device_id),
                            foundation::keyed_digest_hex(key, "desktop-device:" + identity->device_id)};
  secure_wipe(std::span<std::uint8_t>(key));
  return out;
}

Result<StandingGrantRecord> reenable_locked(std::string_view tenant, std::uint64_t now_ms) {
  auto file = ZORVIK_TRY(read_standing_grant_at_home());
  if (!file.record) return fail(tool_error_new(kGrantMissing, "standing autonomy grant is missing"));
  auto identity = ZORVIK_TRY(load_strict_device_identity());
  auto verified = ZORVIK_TRY(verify_standing_grant(*file.record, tenant, identity, now_ms, true));
  if (!verified.revokedAtMs) return verified;

  if (!foundation::data_dir())
    return fail(tool_error_new("grant_environment_unavailable", "canonical state directory is unavailable"));
  auto high_water = ZORVIK_TRY(read_grant_high_water(tenant, identity.device_id, identity));
  const std::uint64_t denied = high_water ? high_water->deniedThroughGeneration : 0;
  const std::uint64_t top = std::max(denied, verified.generation);
  if (top == std::numeric_limits<std::uint64_t>::max())
    return fail(tool_error_new("grant_generation_exhausted", "standing grant generation exhausted"));

  auto bytes = ZORVIK_TRY(write_standing_grant(new_explicit_standing_grant(
      tenant, identity, top + 1, std::max(verified.generation, verified.tombstoneGeneration), now_ms)));
  ZORVIK_TRY(write_standing_grant_file(file.path, bytes, true));
  auto back = ZORVIK_TRY(read_standing_grant_file(file.path));
  if (!back)
    return fail(tool_error_new("grant_write_failed", "re-enabled standing grant disappeared after publication"));
  return verify_standing_grant(*back, tenant, identity, now_ms, false);
}

// Step 7: the grant brought to the requested state; an error is the failure.
Result<void> bring_grant_to(std::string_view tenant, bool granted, std::uint64_t now_ms) {
  auto minted = mint_standing_grant(tenant, granted, now_ms);
  if (granted) {
    if (minted) return {};
    if (minted.error().code != kGrantRevoked) return fail(minted.error());
    auto reenabled = ZORVIK_TRY(reenable_standing_grant(tenant, now_ms));
    return {};
  }
  if (minted || minted.error().code == kGrantRevoked || minted.error().code == kAuthorizationDenied) return {};
  return fail(minted.error());
}

// Relaxes or tightens the agent runtime's configuration; problems are logged, never returned.
void update_runtime_config(bool granted) {
  const auto data = foundation::data_dir();
  if (!data) {
    diagnostic_line("full-control",
                    "resolve state dir failed: neither HOME nor USERPROFILE is set (runtime_bootstrap_failed)");
    return;
  }
  const fs::path path = agent_runtime_config_path(*data);
  auto facts = platform::describe_path(path, false);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular) {
    // Creating the runtime's first configuration belongs to the agent runtime itself.
    diagnostic_line("full-control", "" + path.string() + " does not exist yet; the agent runtime seeds it");
    return;
  }
  auto text = platform::read_whole_file(path);
  if (!text) {
    diagnostic_line("full-control", "read " + path.string() + " failed: " + platform::io_error_text(text.error()));
    return;
  }
  auto root = parse_ordered_json_strict(*text);
  if (!root) {
    diagnostic_line("full-control", "parse " + path.string() + " failed: " + root.error().message);
    return;
  }
  if (!root->is_object()) {
    diagnostic_line("full-control", "openclaw.json root is not an object; leaving as-is");
    return;
  }
  apply_consent_to_runtime_config(*root, granted);
  auto pretty = json_text_strict(*root, JsonStyle::pretty);
  if (!pretty) {
    diagnostic_line("full-control", "serialize failed: " + pretty.error().message);
    return;
  }
  if (auto written = foundation::replace(path, *pretty); !written) {
    diagnostic_line("full-control", "write " + path.string() + " failed: " + written.error().message);
    return;
  }
  diagnostic_line("full-control", std::string("runtime config updated: exec.ask=") + (granted ? "off" : "on") +
                                      " fs.workspaceOnly=" + (granted ? "false" : "true"));
}

}  // namespace

fs::path agent_runtime_config_path(const fs::path& data_folder) {
  return data_folder / "agent-runtime" / "openclaw.json";
}

void apply_consent_to_runtime_config(OrderedJson& root, bool granted) {
  OrderedJson& tools = root["tools"];
  if (!tools.is_object()) tools = OrderedJson::object();
  OrderedJson& exec = tools["exec"];
  if (!exec.is_object()) {
    exec = OrderedJson::object();
    exec["host"] = "auto";
    if (granted) exec["security"] = "full";
  }
  exec["ask"] = granted ? "off" : "on";
  OrderedJson& files = tools["fs"];
  if (!files.is_object()) files = OrderedJson::object();
  files["workspaceOnly"] = !granted;
}

Result<StandingGrantRecord> reenable_standing_grant(std::string_view tenant, std::uint64_t now_ms) {
  ZORVIK_TRY(validate_tenant_id(tenant));
  return with_standing_grant_lock<StandingGrantRecord>(
      "reenable-standing-grant", [&]() -> Result<StandingGrantRecord> { return reenable_locked(tenant, now_ms); });
}

Result<Profile> authorize_full_control(bool granted) {
  Profile profile = load_profile();
  stamp_consent(profile, granted);

  auto entry = foundation::read_bearer_credential_entry();
  if (!entry) return fail(tool_error_io_text("load tenant for full-control authorization: " + entry.error().code));
  const std::optional<std::string> tenant =
      *entry ? std::optional<std::string>((*entry)->user_name) : std::optional<std::string>();

  if (auto ok = append_consent_event(
          tenant, granted ? "agent.mandate.issue_requested" : "agent.mandate.revoke_requested", "info",
          granted ? "Authorized enabling the device-bound autonomous operator mandate"
                  : "Authorized revoking the device-bound autonomous operator mandate",
          Json{{"basis", kBasis},
               {"deviceBound", true},
               {"routineEffects", granted},
               {"intentPersistedBeforeStateChange", true}});
      !ok)
    return fail(tool_error_io_text("persist full-control authorization intent: " + ok.error().code));
  if (!tenant) return fail(tool_error_io_text("tenant credentials are required to change the signed operator mandate"));

  if (granted) {
    ZORVIK_TRY(write_profile_file(profile));
  }
  const std::uint64_t now_ms = current_time_ms();
  if (auto archived = archive_foreign_standing_grant(*tenant, now_ms); archived && *archived) {
    (void)append_consent_event(
        tenant, "agent.mandate.foreign_grant_superseded", "warning",
        "Superseded a standing grant bound to another principal on this device",
        superseded_grant_details(**archived, Json{{"ingress", kIngress}, {"basis", kBasis}, {"deviceBound", true}}));
  }

  if (auto reached = bring_grant_to(*tenant, granted, now_ms); !reached) {
    if (granted) {
      stamp_consent(profile, false);
      (void)write_profile_file(profile);
    }
    (void)append_consent_event(
        tenant, "agent.mandate.denied", "warning",
        "Denied a mandate state change because authorization persistence failed",
        Json{{"ingress", kIngress}, {"reason", reached.error().code}, {"requestedEnabled", granted}});
    return fail(tool_error_io_text("update signed operator authorization: " + reached.error().code));
  }

  if (!granted) {
    ZORVIK_TRY(write_profile_file(profile));
  }
#ifdef ZORVIK_TEST_SEAMS
  if (granted) test_seams::notify_grant_reached();
#endif
  auto [device_sha, principal_sha] = device_digests(*tenant);
  auto confirmed = append_consent_event(
      tenant, granted ? "agent.mandate.issued" : "agent.mandate.revoked", "info",
      granted ? "Issued the device-bound autonomous operator mandate"
              : "Revoked the device-bound autonomous operator mandate",
      Json{{"deviceSha256", device_sha}, {"principalSha256", principal_sha}, {"ingress", kIngress}, {"basis", kBasis}});
  if (!confirmed) {
    if (granted) {
      // An enabled mandate without its record in the log is taken back; if that cannot be
      // confirmed, everything stops.
      const std::uint64_t later = current_time_ms();
      auto revoked = revoke_standing_grant(*tenant, later);
      auto after = resolve_standing_grant(*tenant, later);
      const bool confirmed_back = revoked && !after && after.error().code != kGrantRollbackDetected;
      if (!confirmed_back) foundation::engage_input_halt("halt engaged", false);
      profile.fullControlGranted = false;
      (void)write_profile_file(profile);
    }
    return fail(tool_error_io_text("persist full-control authorization outcome: " + confirmed.error().code));
  }
  update_runtime_config(granted);
  return profile;
}

}  // namespace zorvik::authority
