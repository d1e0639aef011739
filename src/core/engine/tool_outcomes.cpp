#include "core/engine/tool_outcomes.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/context/image_intent.h"
#include "core/engine/turn_progress.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "platform/owner_only_files.h"

namespace zorvik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 19> kHostErrors = {
    "local_tool_halted",
    "local_tool_input_halted",
    "local_tool_request_replay",
    "local_tool_clock_untrusted",
    "local_tool_replay_detected",
    "local_tool_approval_pending",
    "local_tool_invalid_envelope",
    "local_tool_audit_unavailable",
    "local_tool_contract_mismatch",
    "local_tool_authority_invalid",
    "local_tool_standing_grant_stale",
    "local_tool_authority_unavailable",
    "local_tool_audit_integrity_failed",
    "local_tool_contract_version_mismatch",
    "local_tool_security_rotation_required",
    "local_tool_ledger_reconciliation_required",
    "local_tool_material_reconciliation_required",
    "local_tool_effect_lease_cancelled_after_dispatch",
    "local_tool_effect_lease_cancelled_before_dispatch",
};

constexpr std::array<std::string_view, 11> kSetupWords = {"browser_not_found",
                                                          "unattested",
                                                          "untrusted_executable",
                                                          "not_connected",
                                                          "not_configured",
                                                          "no_session",
                                                          "surface_probe_unavailable",
                                                          "credential_missing",
                                                          "toolchain_resolver_required",
                                                          "network_proxy_required",
                                                          "material_preflight_unavailable"};
constexpr std::array<std::string_view, 4> kSetupCodes = {"grant_missing", "grant_revoked",
                                                         "standing_authorization_required", "capability_denied"};
constexpr std::array<std::string_view, 9> kDeniedWords = {
    "denied", "unbound", "refused", "protected_path", "disabled", "step_up", "governance", "blocked", "stale"};

constexpr std::uint64_t kCaptureByteBound = 4194304;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (const auto p : parts) {
    if (has(text, p)) return true;
  }
  return false;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const auto w : words) {
    if (text == w) return true;
  }
  return false;
}

std::optional<std::string> output_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> digest_ref(std::string_view prefix, const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return std::string(prefix) + sha256_hex_text(*value);
}

std::optional<std::string> plain_ref(std::string_view prefix, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(prefix) + *value;
}

std::optional<std::string> general_ref(const Json& output) {
  for (const std::string_view key : {"path", "outputPath", "to"}) {
    if (auto ref = digest_ref("local-path:sha256:", output_text(output, key))) return ref;
  }
  return std::nullopt;
}

std::optional<std::string> nested_text(const Json& output, std::string_view object_key, std::string_view key) {
  if (!output.is_object()) return std::nullopt;
  const auto it = output.find(object_key);
  if (it == output.end()) return std::nullopt;
  return output_text(*it, key);
}

}  // namespace

bool is_local_tool_host_error(std::string_view code) { return is_one_of(code, kHostErrors); }

std::string_view step_status_for_error(std::string_view code) {
  std::string_view rest = code;
  if (code.size() > 10 && code.starts_with("local_tool_")) rest.remove_prefix(11);
  if (rest == "host_check_failed") return "failed";
  if (has(rest, "permission") || has(rest, "not_signed_in") || is_one_of(rest, kSetupCodes)) return "needs_setup";
  if (has_any(rest, kSetupWords)) return "needs_setup";
  if (has_any(rest, kDeniedWords) || rest == "effect_material") return "denied";
  return "failed";
}

std::optional<std::string> refusal_repeat_note(RefusalCounts& counts, std::string_view tool, std::string_view code,
                                               std::string_view message) {
  std::uint32_t& count = counts[{std::string(tool), std::string(code)}];
  ++count;  // wraps on overflow
  if (count % 3 != 0) return std::nullopt;
  const std::string latest(unicode::take_scalars(message, 240));
  const std::string times = std::to_string(count);
  if (code.ends_with("invalid_args")) {
    return std::string(tool) + " has now been rejected " + times +
           " times this turn for invalid arguments (latest: " + latest +
           "). The contract has not changed: build args from the tool_contracts block using exactly its `input` "
           "property names, types, and bounds, and follow its examples — or stop calling it and say what you could "
           "not express.";
  }
  return std::string(tool) + " has now been refused " + times + " times this turn for the same reason (" +
         std::string(code) + ": " + latest +
         "). The host decides this from the user's message, the tool contract, and this computer — none of which "
         "change during a turn — so calling it again will be refused again. Stop retrying it: ask the user for what "
         "is missing, or finish the rest of the work without it.";
}

std::optional<std::string> tool_output_preview(const Json& output) {
  std::string text;
  if (output.is_string()) {
    text = output.get<std::string>();
  } else if (output.is_object()) {
    for (const std::string_view key : {"stdout", "stderr", "content", "text", "summary", "message"}) {
      const auto value = output_text(output, key);
      if (!value) continue;
      const std::string_view trimmed = unicode::trim_white_space(*value);
      if (trimmed.empty()) continue;
      if (!text.empty()) text.push_back('\n');
      if (key == "stderr") text += "stderr: ";
      text += trimmed;
    }
    if (text.empty()) text = json_text(broker::mask_secret_names(output));
  } else {
    text = json_text(output);
  }
  if (unicode::trim_white_space(text).empty()) return std::nullopt;
  return bound_chars(text, 600);
}

std::optional<Json> receipt_entry(const broker::CallResult& result, const std::optional<std::string>& reference) {
  if (!reference || reference->empty() || result.audit_event_id.empty()) return std::nullopt;
  return Json{{"assetId", *reference},
              {"auditEventId", result.audit_event_id},
              {"auditKind", result.audit_kind},
              {"note", result.note},
              {"outputDigest", result.output_digest}};
}

Json host_note_entry(std::string_view text) {
  return Json{
      {"note", std::string(unicode::take_scalars(text, 600))}, {"status", "completed"}, {"toolName", "host.note"}};
}

std::optional<model::ModelInputImage> capture_image_attachment(const Json& output) {
  const auto path = output_text(output, "path");
  const auto data = foundation::data_dir();
  if (!path || !data) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(*path, ec);
  if (ec) return std::nullopt;
  const fs::path captures = fs::canonical(*data / "captures", ec);
  if (ec) return std::nullopt;
  // Component-wise containment: "captures-old/x.png" is not inside "captures".
  auto f = file.begin();
  for (auto c = captures.begin(); c != captures.end(); ++c, ++f) {
    if (f == file.end() || *f != *c) return std::nullopt;
  }
  auto handle = platform::open_existing_nofollow(file, /*write=*/false);
  if (!handle) return std::nullopt;
  auto facts = platform::describe(*handle);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > kCaptureByteBound) {
    return std::nullopt;
  }
  auto bytes = platform::read_at_most(*handle, kCaptureByteBound + 1);
  if (!bytes || bytes->size() > kCaptureByteBound) return std::nullopt;
  auto image =
      context::check_image_attachment(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return std::nullopt;
  return std::move(*image);
}

bool desktop_tools_enabled() {
  const auto value = foundation::desktop_tools_setting();
  if (!value || !unicode::is_valid_utf8(*value)) return true;
  const std::string word = unicode::ascii_lower(unicode::trim_white_space(*value));
  return word != "0" && word != "no" && word != "off" && word != "false";
}

bool platforms_include_this_host(std::span<const std::string_view> platforms) {
  return std::ranges::find(platforms, std::string_view("windows")) != platforms.end();
}

bool tool_runs_on_windows(std::string_view tool) {
  const auto description = broker::tool_catalog_descriptions(tool);
  return !description || platforms_include_this_host(description->platforms);
}

std::vector<std::string> planned_tool_names(const std::vector<PlannerToolCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const auto& call : calls) names.push_back(call.tool);
  return names;
}

std::vector<PlannerToolCall> copy_planned_calls(const std::vector<PlannerToolCall>& calls) { return calls; }

std::string json_value_sha256(const Json& value) { return sha256_hex_text(json_text(value)); }

std::optional<std::string> tool_evidence_refs(std::string_view tool, const Json& output) {
  if (!output.is_object()) return std::nullopt;
  if (auto asset = output_text(output, "assetId")) return asset;
  const auto* definition = broker::find_local_tool(tool);
  if (!definition) return std::nullopt;
  using broker::EvidenceReference;
  switch (definition->traits.evidence_reference) {
    case EvidenceReference::none:
      return std::nullopt;
    case EvidenceReference::git_repository:
      return digest_ref("git-repository:sha256:", output_text(output, "gitDir"));
    case EvidenceReference::web_page:
      return digest_ref("web-page:sha256:", output_text(output, "url"));
    case EvidenceReference::mail:
      return plain_ref("mail-message:", output_text(output, "messageId"));
    case EvidenceReference::git_commit:
      return plain_ref("git-commit:", output_text(output, "commit"));
    case EvidenceReference::job:
      return plain_ref("job:", nested_text(output, "job", "id"));
    case EvidenceReference::channel:
      return plain_ref("channel:", nested_text(output, "state", "channelId"));
    case EvidenceReference::channel_message: {
      auto id = output_text(output, "channelId");
      return plain_ref("channel-message:", id ? id : output_text(output, "chatId"));
    }
    case EvidenceReference::to:
      return digest_ref("local-path:sha256:", output_text(output, "to"));
    case EvidenceReference::path:
      return digest_ref("local-path:sha256:", output_text(output, "path"));
    case EvidenceReference::root:
      return digest_ref("local-path:sha256:", output_text(output, "root"));
    case EvidenceReference::general:
      return general_ref(output);
  }
  return std::nullopt;
}

}  // namespace zorvik::engine
