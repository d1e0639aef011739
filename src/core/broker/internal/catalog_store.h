// The catalogue's backing store, read once from the compiled-in tool_catalog.json: the
// definitions, the model-facing texts and the governance table. Internal to the broker area.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/catalog.h"
#include "core/broker/governance.h"

namespace zorvik::broker::detail {

// The catalogue's source text, compiled in from src/core/broker/tool_catalog.json.
extern const std::string_view kToolCatalogJson;

struct ToolRecord {
  std::string name;
  std::string input_schema;
  std::string output_schema;
  std::string schema_sha256;
  std::string audit_event;
  std::vector<std::string> capability_texts;
  std::vector<std::string_view> capabilities;
  ToolAccess access = ToolAccess::read;
  std::uint64_t rate_window_ms = 0;
  std::uint32_t rate_limit = 0;
  std::optional<std::uint32_t> unresolved_limit;
  // Model-facing texts; absent for the tools that are never offered.
  std::optional<std::string> description;
  std::vector<std::string> examples;
  std::vector<std::string_view> platforms;
  // The traits' texts; the definition's views point into them.
  std::vector<std::string> path_argument_texts;
  std::vector<PathArgument> path_arguments;
  std::vector<std::string> secret_argument_texts;
  std::vector<std::string_view> secret_arguments;
  std::optional<std::string> working_folder;
  std::vector<std::string> credential_argument_texts;
  std::vector<std::string_view> credential_arguments;
  std::optional<std::string> note;
  std::optional<std::string> card;
  std::optional<std::string> folder_hint;
  ToolTraits traits;
};

// One row of the governance table: a catalogued tool or a name that is classified only.
struct GovernanceRow {
  std::string name;
  std::string word;
  GovernanceKind kind = GovernanceKind::routine;
  bool step_up = false;
  std::optional<std::string> action_label;
};

struct CatalogStore {
  // Deques: records never move once built, so the views into them stay valid.
  std::deque<ToolRecord> tools;
  std::vector<LocalToolDefinition> definitions;
  std::deque<GovernanceRow> governance;
};

// Reads and checks a catalogue source; the "parse" error names the first fault.
Result<std::unique_ptr<CatalogStore>> load_catalog(std::string_view json_text);

// The store of the compiled-in catalogue, loaded on first use. A compiled-in catalogue that does
// not load is a build defect: the process reports it and stops.
const CatalogStore& catalog_store();

const GovernanceRow* find_governance_row(std::string_view name);

}  // namespace zorvik::broker::detail
