#include "core/broker/internal/host_facts.h"

#include <algorithm>
#include <set>

#include "base/uuid.h"
#include "core/archivon/index_db.h"
#include "core/authority/standing_grant_load.h"
#include "core/broker/internal/gate_checks.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/path_rules.h"
#include "core/git/rewrite.h"

namespace zorvik::broker {

namespace {

constexpr std::uint64_t kRotationPreflightWindowMs = 600000;

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

struct FactsWriter {
  Json operator()(const GitPreflightFacts& f) const {
    return Json{{"repoPath", f.repo_path},
                {"gitDir", f.git_dir},
                {"gitCommonDir", f.git_common_dir},
                {"branch", text_or_null(f.branch)},
                {"commit", text_or_null(f.commit)},
                {"operation", git::kDestructiveGitOperationNames[static_cast<std::size_t>(f.operation)]},
                {"target", text_or_null(f.target)},
                {"targetCommit", text_or_null(f.target_commit)},
                {"remote", text_or_null(f.remote)},
                {"remoteUrl", text_or_null(f.remote_url)},
                {"reference", text_or_null(f.reference)},
                {"remoteCommit", text_or_null(f.remote_commit)},
                {"paths", f.paths}};
  }
  Json operator()(const DeleteTargetFacts& f) const {
    return Json{{"canonicalPath", f.canonical_path},
                {"kind", f.kind},
                {"recursive", f.recursive},
                {"entries", f.entries},
                {"bytes", f.bytes},
                {"fingerprint", f.fingerprint},
                {"identitySha256", f.identity_sha256}};
  }
  Json operator()(const BrowserActionCommitment& f) const {
    Json out{{"snapshotNonce", f.snapshot_nonce},
             {"pageUrl", f.page_url},
             {"pageOrigin", f.page_origin},
             {"reference", f.reference},
             {"tag", f.tag},
             {"name", f.name},
             {"effect", f.effect},
             {"targetOrigin", text_or_null(f.target_origin)},
             {"fillChars", f.fill_chars}};
    if (f.type) out["type"] = *f.type;
    return out;
  }
  Json operator()(const McpCallFacts& f) const {
    return Json{{"server", f.server},
                {"transport", f.transport},
                {"canonicalUrl", f.canonical_url},
                {"hasAuth", f.has_auth},
                {"loopbackConfigSha256", text_or_null(f.loopback_config_sha256)},
                {"tool", f.tool},
                {"argumentsSha256", f.arguments_sha256}};
  }
  Json operator()(const DeviceRotationFacts& f) const {
    return Json{{"version", 1},
                {"transactionId", f.transaction_id},
                {"tenantId", f.tenant_id},
                {"principalId", f.principal_id},
                {"oldDeviceId", f.old_device_id},
                {"oldDeviceSha256", f.old_device_sha256},
                {"latchRecordedAt", f.latch_recorded_at},
                {"latchProofSha256", f.latch_proof_sha256},
                {"argsSha256", f.args_sha256},
                {"expiresAtMs", f.expires_at_ms},
                {"useLimit", 1}};
  }
  Json operator()(const VaultReadFacts& f) const {
    return Json{{"name", f.name},
                {"label", text_or_null(f.label)},
                {"username", text_or_null(f.username)},
                {"url", text_or_null(f.url)},
                {"hasPassword", f.has_password},
                {"hasTotp", f.has_totp},
                {"hasNotes", f.has_notes},
                {"createdAt", f.created_at},
                {"secretMaterialSha256", f.secret_material_sha256}};
  }
  Json operator()(const TeamsEnableFacts& f) const {
    return Json{{"microsoftConnected", f.microsoft_connected},
                {"scopeAlreadyGranted", f.scope_already_granted},
                {"requestedScope", f.requested_scope},
                {"enabled", f.enabled},
                {"paired", f.paired},
                {"configSha256", f.config_sha256}};
  }
};

Result<CapturedHostFacts> capture_delete_facts(const broker::LocalToolInvocation& invocation, std::stop_token stop) {
  const Json& args = invocation.args;
  const auto path = args.find("path");
  if (path == args.end() || !path->is_string()) {
    return fail(tool_error_invalid_args("files.deletePermanent needs a path"));
  }
  const auto recursive_arg = args.find("recursive");
  const bool recursive = recursive_arg != args.end() && recursive_arg->is_boolean() && recursive_arg->get<bool>();
  auto resolved = foundation::resolve_user_path(path->get_ref<const std::string&>());
  if (!resolved) return fail(resolved.error());
  auto facts = foundation::check_delete_target(*resolved, recursive, foundation::Bounds{std::move(stop)});
  if (!facts) return fail(facts.error());
  return CapturedHostFacts{std::move(*facts)};
}

Result<CapturedHostFacts> capture_vault_facts(const broker::LocalToolInvocation& invocation) {
  const auto name = invocation.args.find("name");
  if (name == invocation.args.end() || !name->is_string())
    return fail(tool_error_invalid_args("vault.get needs a name"));
  auto facts = vault::vault_secret_material_digest(name->get_ref<const std::string&>());
  if (!facts) return fail(facts.error());
  return CapturedHostFacts{std::move(facts->facts)};
}

// A submit or a sensitive fill, captured from the latest page snapshot; an element that needs
// no review is refused here, so that the owner is never asked about a routine action. Only a
// sensitive fill carries a text (the submit's arguments admit none).
Result<CapturedHostFacts> capture_browser_facts(const broker::LocalToolInvocation& invocation) {
  const auto ref = invocation.args.find("ref");
  if (ref == invocation.args.end() || !ref->is_number_integer() || ref->get<std::int64_t>() < 0 ||
      ref->get<std::int64_t>() > UINT32_MAX)
    return fail(tool_error_invalid_args("a browser action needs a ref"));
  const auto number = static_cast<std::uint32_t>(ref->get<std::int64_t>());
  const auto text = invocation.args.find("text");
  if (text != invocation.args.end() && text->is_string()) {
    auto captured = browser::capture_browser_fill_commitment(number, text->get_ref<const std::string&>());
    if (!captured) return fail(captured.error());
    if (!*captured)
      return fail(
          tool_error_invalid_args("ref " + std::to_string(number) +
                                  " is not a sensitive field; use browser.fill instead of browser.fillSensitive"));
    return CapturedHostFacts{std::move(**captured)};
  }
  auto captured = browser::capture_browser_click_commitment(number);
  if (!captured) return fail(captured.error());
  if (!*captured)
    return fail(tool_error_invalid_args("ref " + std::to_string(number) +
                                        " is a routine control; use browser.click instead of browser.submit"));
  return CapturedHostFacts{std::move(**captured)};
}

Result<CapturedHostFacts> capture_destructive_git(const broker::LocalToolInvocation& invocation) {
  auto request = git::destructive_git_request_from_args(invocation.args);
  if (!request) return fail(request.error());
  auto facts = git::capture_destructive_git_preflight(std::move(*request));
  if (!facts) return fail(facts.error());
  return CapturedHostFacts{std::move(*facts)};
}

Result<CapturedHostFacts> capture_rotation_facts(const foundation::AuthorityScope& session,
                                                 const broker::LocalToolInvocation& invocation, std::uint64_t now_ms,
                                                 std::string_view args_sha256) {
  auto identity = authority::load_strict_device_identity();
  if (!identity) return fail(identity.error());
  if (identity->device_id != session.device_id) {
    return fail(
        tool_error_new("device_identity_mismatch", "rotation preflight does not match the authenticated device"));
  }
  const std::uint64_t expiry = std::min(session.expires_at_ms, invocation.expires_at_ms);
  if (!(now_ms < expiry && expiry - now_ms <= kRotationPreflightWindowMs)) {
    return fail(
        tool_error_new("rotation_expiry_invalid", "device rotation preflight requires a bounded future expiry"));
  }
  if (foundation::rotation_pending()) {
    return fail(
        tool_error_new("rotation_recovery_pending", "an existing device rotation transaction must be recovered"));
  }
  if (auto ok = foundation::validate_rotation_binding(session.tenant_id, "tenant"); !ok) return fail(ok.error());
  if (auto ok = foundation::validate_rotation_binding(session.actor_id, "principal"); !ok) return fail(ok.error());
  if (auto ok = foundation::validate_rotation_digest(args_sha256, "arguments"); !ok) return fail(ok.error());
  auto latch = archivon::inspect_archivon_security_store();
  if (!latch) return fail(latch.error());
  if (!*latch)
    return fail(
        tool_error_new("rotation_latch_not_active", "device rotation requires a current archivon exposure latch"));
  DeviceRotationFacts facts;
  facts.transaction_id = random_uuid_text();
  facts.tenant_id = session.tenant_id;
  facts.principal_id = session.actor_id;
  facts.old_device_id = identity->device_id;
  facts.old_device_sha256 = foundation::hex_digest_text(identity->device_id);
  facts.latch_recorded_at = **latch;
  facts.latch_proof_sha256 = archivon::rotation_latch_proof_sha256(**latch, identity->device_id);
  facts.args_sha256 = std::string(args_sha256);
  facts.expires_at_ms = expiry;
  return CapturedHostFacts{std::move(facts)};
}

}  // namespace

Json serialize_host_facts(const CapturedHostFacts& facts) { return std::visit(FactsWriter{}, facts); }

Error material_preflight_unavailable() {
  return tool_error_new("material_preflight_unavailable",
                        "material execution is disabled until the host can capture and replay the same canonical "
                        "effect object across review");
}

Result<CapturedHostFacts> capture_material_host_facts(const toolkit::HostPin& pin,
                                                      const foundation::AuthorityScope& session,
                                                      const LocalToolDefinition& tool,
                                                      const broker::LocalToolInvocation& invocation,
                                                      std::uint64_t now_ms, std::stop_token stop,
                                                      std::string_view args_sha256) {
  switch (tool.traits.material_preflight) {
    case MaterialPreflight::delete_target:
      if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
      return capture_delete_facts(invocation, std::move(stop));
    case MaterialPreflight::device_rotation:
      return capture_rotation_facts(session, invocation, now_ms, args_sha256);
    case MaterialPreflight::mcp_call:
      return fail(unavailable_in_build("the MCP call preflight"));
    case MaterialPreflight::vault_entry:
      if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
      return capture_vault_facts(invocation);
    case MaterialPreflight::destructive_git:
      if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
      return capture_destructive_git(invocation);
    case MaterialPreflight::browser_commitment:
      if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
      return capture_browser_facts(invocation);
    case MaterialPreflight::teams_enabling:
      return fail(unavailable_in_build("the Teams enabling preflight"));
    case MaterialPreflight::none:
      break;
  }
  return fail(material_preflight_unavailable());
}

bool is_accepted_step_up_method(std::string_view method) {
  return method == "password" || method == "biometric" || method == "security_key" || method == "owner_confirmation";
}

Result<void> verify_material_approval_match(const foundation::SessionDigestKey& key,
                                            const broker::LocalToolInvocation& invocation,
                                            const ApprovedMaterialAction& action,
                                            const broker::InvocationDigests& digests, std::uint64_t now_ms) {
  auto args = broker::canonical_digest(key, invocation.args);
  const std::set<std::string> approved(action.required_capabilities.begin(), action.required_capabilities.end());
  const std::set<std::string> required(invocation.required_capabilities.begin(),
                                       invocation.required_capabilities.end());
  const bool fresh = is_accepted_step_up_method(action.step_up_method) && action.step_up_at_ms <= now_ms &&
                     now_ms - action.step_up_at_ms <= kStepUpFreshnessMs;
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
