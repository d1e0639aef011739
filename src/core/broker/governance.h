// Governance classes of tool names, the model-facing catalogue (descriptions, examples,
// authorization modes, descriptor digests) and the receipt projection of tool traces.
// Used by the dispatch, the material approvals, the turn engine and saved sub-agents.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/broker/catalog.h"

namespace zorvik::broker {

// Twelve material kinds (0 to 11) and routine (12).
enum class GovernanceKind : std::uint8_t {
  permanent_delete = 0,
  destructive_git = 1,
  payment = 2,
  credential_mutation = 3,
  account_or_access_change = 4,
  elevation = 5,
  public_release = 6,
  authored_executable_approval = 7,
  host_shell = 8,
  opaque_external_effect = 9,
  browser_commitment = 10,
  credential_read = 11,
  routine = 12,
};

struct GovernanceClass {
  std::string_view word;
  GovernanceKind kind = GovernanceKind::opaque_external_effect;
  bool is_material() const { return kind != GovernanceKind::routine; }
  bool operator==(const GovernanceClass&) const = default;
};

// The word of a material kind ("permanent_delete" ... "credential_read"); empty for routine,
// which has no kind word.
std::string_view material_kind_name(GovernanceKind kind);

// The class of any name: the governance table's entry, else "unclassified_effect" with kind
// opaque_external_effect (the empty name included). Names compare byte for byte.
GovernanceClass governance_class_of_tool(std::string_view name);

// True for the eight material tools that are offered to the model and that the generic
// material approval may execute after step-up.
bool is_step_up_material_tool(std::string_view name);

// The names offered to the model, in catalogue order: every read or write tool and every
// step-up material tool (93 of the 96).
std::vector<std::string_view> agent_catalog_tool_names();

// The model-facing text of one tool.
struct ToolDescription {
  std::string_view description;
  std::span<const std::string> examples;  // JSON object texts
  std::span<const std::string_view> platforms;
};

// None for the three tools that are never offered and for every name outside the catalogue.
std::optional<ToolDescription> tool_catalog_descriptions(std::string_view name);

// One tool as offered to the model.
struct AgentToolEntry {
  std::string name;
  std::string description;
  Json input_schema;
  Json output_schema;
  std::string governance;     // the access word
  std::string authorization;  // "standing:<class>" or "exact_step_up:<kind>"
  std::vector<std::string> platforms;
  std::vector<Json> examples;  // the example texts that parse, in order
  // SHA-256 of the canonical JSON of {name, description, inputSchema, outputSchema, governance,
  // authorization, platforms}; the examples are not covered.
  std::string descriptor_sha256;
};

// None when the tool has no description or a schema does not parse.
std::optional<AgentToolEntry> build_agent_tool_entry(const LocalToolDefinition& definition);

// The entries of the offered tools in catalogue order, built in one pass.
std::vector<AgentToolEntry> build_agent_tool_catalog();
// The same entries, built once per process: the catalogue is compiled in, so they never change.
const std::vector<AgentToolEntry>& agent_tool_catalog();

Result<Json> parse_catalog_example(std::string_view text);

// An object whose "toolName" is a string longer than four bytes beginning with "host.".
bool is_host_tool_event(const Json& event);

// The receipt of the next event of `remaining` that is not a host tool event, advancing past
// it; none at the end of the trace.
std::optional<Json> project_tool_receipt(std::span<const Json>& remaining);

// The error text as a receipt shows it: white space trimmed, at most 400 characters, and
// "Typed local-tool dispatch failed." when nothing is left.
std::string receipt_reason(std::string_view error);

}  // namespace zorvik::broker
