// The broker's fixed catalogue of the 96 local tools: name, schemas, capability words, access,
// audit event name and admission numbers. Read by the typed call entry, the dispatch, argument
// validation, the ledger's reservation and the model-facing catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/broker/records.h"

namespace zorvik::broker {

// A tool's access class is its effect class: read (0), write (1), material (2).
using ToolAccess = ToolEffectClass;

// One catalogue entry. Every text lives for the whole run; a definition owns nothing and is
// copied freely.
struct LocalToolDefinition {
  std::string_view name;
  // The JSON Schema texts as the catalogue holds them (compact, keys in byte order).
  std::string_view input_schema;
  std::string_view output_schema;
  std::span<const std::string_view> capabilities;
  ToolAccess access = ToolAccess::read;
  std::string_view audit_event;
  std::uint64_t rate_window_ms = 0;
  std::uint32_t rate_limit = 0;
  std::optional<std::uint32_t> unresolved_limit;
  // Lowercase hexadecimal SHA-256 of the exact bytes of `input_schema`.
  std::string_view schema_sha256;
};

// The 96 definitions in catalogue order (also the order offered to the model). The table is
// read from the catalogue compiled into the program on first use; later calls allocate nothing.
std::span<const LocalToolDefinition> local_tool_catalog();

// The definition whose name equals `name` byte for byte (no case folding, no trimming), or none.
const LocalToolDefinition* find_local_tool(std::string_view name);

// The schema digest of a catalogued tool; none for any other name.
std::optional<std::string> tool_schema_sha256(std::string_view name);

}  // namespace zorvik::broker
