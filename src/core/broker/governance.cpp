/*
 * Decides which catalogue tools the model is offered and under what authority, and cuts tool
 * events down to receipts. Governance rows looked up by name supply the authorization word and the
 * step-up flag; the flag lets a material tool through the filter shared by the name list and the
 * full catalogue. Each full entry joins a definition with its stored description and parsed
 * schemas, then is sealed with a digest. Receipts take a separate path, where a caller's span of
 * events serves as a cursor that moves forward with each call.
 */
#include "core/broker/governance.h"

#include <array>

#include "base/canonical_json.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/broker/internal/catalog_store.h"

namespace zorvik::broker {

namespace {

// Indexed by the numeric value of GovernanceKind, so the order here must follow the enumerators; a
// reordered row would put the wrong kind into authorization texts and their digests.
constexpr std::array<std::string_view, 12> kMaterialKindNames = {
    "permanent_delete",
    "destructive_git",
    "payment",
    "credential_mutation",
    "account_or_access_change",
    "elevation",
    "public_release",
    "authored_executable_approval",
    "host_shell",
    "opaque_external_effect",
    "browser_commitment",
    "credential_read",
};

// The answer for a name with no governance row, so an unknown tool is classed as an opaque
// external effect instead of passing without a kind.
constexpr GovernanceClass kUnclassified{"unclassified_effect", GovernanceKind::opaque_external_effect};

const detail::ToolRecord* find_record(std::string_view name) {
  for (const auto& record : detail::catalog_store().tools)
    if (record.name.size() == name.size() && record.name == name) return &record;
  return nullptr;
}

// An allow-list: an event member outside it does not reach the receipt, except "error", which is
// rewritten as "reason".
constexpr std::array<std::string_view, 9> kReceiptKeys = {"sequence",     "toolName",     "status",
                                                          "errorKind",    "outputDigest", "auditKind",
                                                          "auditEventId", "assetId",      "contractSha256"};

// A non-object event yields an empty object, and null members are left out instead of being copied
// as null.
Json project_event(const Json& event) {
  Json receipt = Json::object();
  if (!event.is_object()) return receipt;
  for (const auto key : kReceiptKeys) {
    const auto it = event.find(key);
    if (it != event.end() && !it->is_null()) receipt[std::string(key)] = *it;
  }
  const auto error = event.find("error");
  if (error != event.end() && error->is_string())
    receipt["reason"] = receipt_reason(error->get_ref<const std::string&>());
  return receipt;
}

// Read and write tools, and the material tools that the generic approval may execute.
bool is_offered(const LocalToolDefinition& definition) {
  return definition.access != ToolAccess::material || is_step_up_material_tool(definition.name);
}

}  // namespace

std::string_view material_kind_name(GovernanceKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kMaterialKindNames.size() ? kMaterialKindNames[index] : std::string_view();
}

GovernanceClass governance_class_of_tool(std::string_view name) {
  const auto* row = detail::find_governance_row(name);
  if (!row) return kUnclassified;
  return GovernanceClass{row->word, row->kind};
}

// A name without a row answers false, which keeps a material tool lacking one out of the offered
// set.
bool is_step_up_material_tool(std::string_view name) {
  const auto* row = detail::find_governance_row(name);
  return row && row->step_up;
}

std::vector<std::string_view> agent_catalog_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& definition : local_tool_catalog())
    if (is_offered(definition)) names.push_back(definition.name);
  return names;
}

std::optional<ToolDescription> tool_catalog_descriptions(std::string_view name) {
  const auto* record = find_record(name);
  if (!record || !record->description) return std::nullopt;
  return ToolDescription{*record->description, record->examples, record->platforms};
}

Result<Json> parse_catalog_example(std::string_view text) { return parse_json_strict(text); }

std::optional<AgentToolEntry> build_agent_tool_entry(const LocalToolDefinition& definition) {
  const auto description = tool_catalog_descriptions(definition.name);
  if (!description) return std::nullopt;
  auto input = parse_json_strict(definition.input_schema);
  if (!input) return std::nullopt;
  auto output = parse_json_strict(definition.output_schema);
  if (!output) return std::nullopt;

  AgentToolEntry entry;
  entry.name = definition.name;
  entry.description = description->description;
  entry.input_schema = std::move(*input);
  entry.output_schema = std::move(*output);
  // An example that fails to parse is skipped and the tool stays, whereas an unparsable schema
  // drops the whole entry.
  for (const auto& text : description->examples)
    if (auto example = parse_catalog_example(text)) entry.examples.push_back(std::move(*example));
  entry.governance = effect_class_word(definition.access);
  const auto governance = governance_class_of_tool(definition.name);
  // A material class of kind payment gives "exact_step_up:payment"; a class that is not material
  // gives "standing:" and its word.
  entry.authorization = governance.is_material() ? "exact_step_up:" + std::string(material_kind_name(governance.kind))
                                                 : "standing:" + std::string(governance.word);
  for (const auto platform : description->platforms) entry.platforms.emplace_back(platform);

  // Reads from the entry because the parsed schemas were moved into it. Examples are not part of
  // the descriptor, so editing one leaves the digest unchanged.
  Json descriptor = Json::object();
  descriptor["name"] = entry.name;
  descriptor["description"] = entry.description;
  descriptor["inputSchema"] = entry.input_schema;
  descriptor["outputSchema"] = entry.output_schema;
  descriptor["governance"] = entry.governance;
  descriptor["authorization"] = entry.authorization;
  descriptor["platforms"] = entry.platforms;
  // The catalogue's texts are checked as well-formed UTF-8 when it loads, so this cannot fail.
  auto text = canonical_json(descriptor);
  if (!text) return std::nullopt;
  entry.descriptor_sha256 = sha256_hex_text(*text);
  return entry;
}

std::vector<AgentToolEntry> build_agent_tool_catalog() {
  std::vector<AgentToolEntry> entries;
  for (const auto& definition : local_tool_catalog()) {
    if (!is_offered(definition)) continue;
    // Tools without a description or with an unparsable schema drop out here, so this list can be
    // shorter than agent_catalog_tool_names.
    if (auto entry = build_agent_tool_entry(definition)) entries.push_back(std::move(*entry));
  }
  return entries;
}

const std::vector<AgentToolEntry>& agent_tool_catalog() {
  // Built once, on the first call; the returned reference stays valid until static objects are
  // destroyed at exit.
  static const std::vector<AgentToolEntry> entries = build_agent_tool_catalog();
  return entries;
}

bool is_host_tool_event(const Json& event) {
  if (!event.is_object()) return false;
  const auto it = event.find("toolName");
  if (it == event.end() || !it->is_string()) return false;
  const auto& name = it->get_ref<const std::string&>();
  return name.size() > 4 && name.starts_with("host.");
}

// Advances the caller's span past host events and the one event it projects. With host.a, x, y the
// first call returns x and leaves y, the second returns y, and the third returns none.
std::optional<Json> project_tool_receipt(std::span<const Json>& remaining) {
  while (!remaining.empty()) {
    const Json& event = remaining.front();
    remaining = remaining.subspan(1);
    if (!is_host_tool_event(event)) return project_event(event);
  }
  return std::nullopt;
}

std::string receipt_reason(std::string_view error) {
  const auto trimmed = unicode::trim_white_space(error);
  if (trimmed.empty()) return "Typed local-tool dispatch failed.";
  // The limit counts Unicode scalars, not bytes, so a multi-byte character is not split.
  return std::string(unicode::take_scalars(trimmed, 400));
}

}  // namespace zorvik::broker
