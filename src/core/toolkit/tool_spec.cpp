/*
 * Builds the one lookup table of tool specs from the areas' lists and compares it with a
 * catalogue, beside small helpers for call scopes, use indexes and errors. A joined table is
 * filled completely before it is stored, and its map is const from then on, so copies of a table
 * share it. The comparison runs in two steps: one function collects the mismatched names, the
 * other turns them into a single error.
 */
#include "core/toolkit/tool_spec.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/unicode.h"

namespace zorvik::toolkit {

std::uint32_t request_use_index(std::uint32_t offset, std::uint32_t base_sequence, std::uint32_t sequence) {
  // Without the comparison, a sequence below the base would wrap to a huge unsigned distance; it
  // counts as 0 instead.
  const std::uint64_t distance = sequence > base_sequence ? sequence - base_sequence : 0;
  // Two 32-bit values cannot overflow the 64-bit sum: offset 3, base 5 and sequence 9 give 7.
  const std::uint64_t index = std::uint64_t{offset} + distance;
  return index > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(index);
}

Result<RollbackScopeEnvelope> rollback_scope_ids(std::string_view tenant_id, std::string_view device_id,
                                                 std::string_view turn_id) {
  constexpr std::size_t kMaxScopeIdBytes = 512;
  for (std::string_view id : {tenant_id, device_id, turn_id}) {
    // Trimming serves only the emptiness test; the size is that of the untrimmed id, so 500
    // letters and 20 spaces are refused.
    if (unicode::trim_white_space(id).empty() || id.size() > kMaxScopeIdBytes) {
      return fail(tool_error_new(
          "invalid_args", "rollback tenant, device, and turn identifiers must be non-empty and at most 512 bytes"));
    }
  }
  return RollbackScopeEnvelope{std::string(tenant_id), std::string(device_id), std::string(turn_id)};
}

Error missing_before_run(std::string_view tool_name, std::string_view what) {
  return tool_error_new("internal_error", fmt::format("{} reached its executor without {}", tool_name, what));
}

Error host_defect_error(std::string_view sub_code, std::string_view text) {
  // Opens with the full stop that ends the caller's text, so that text should come without one.
  constexpr std::string_view kTail =
      ". This is a defect in an Quillmere check, not a policy decision about the request; report it and do not retry "
      "the identical call.";
  return tool_error_with_message("host_check_failed", "host_check_failed:" + std::string(sub_code) + " \xE2\x80\x94 " +
                                                          std::string(text) + std::string(kTail));
}

Error not_available_in_this_build(std::string_view tool_name) {
  return tool_error_new("unavailable", fmt::format("{} is not available in this build", tool_name));
}

// Starts with an empty map, not a null pointer, so lookups in a default table need no check.
ToolTable::ToolTable() : specs_(std::make_shared<std::map<std::string_view, ToolSpec, std::less<>>>()) {}

ToolTable ToolTable::join(std::initializer_list<std::span<const ToolSpec>> areas) {
  auto specs = std::make_shared<std::map<std::string_view, ToolSpec, std::less<>>>();
  for (const auto area : areas) {
    for (const ToolSpec& spec : area) {
      // The key is a view of the spec's name, so the named characters must outlive the table.
      if (!specs->emplace(spec.name, spec).second) {
        diagnostic_line("toolkit", "the tool " + std::string(spec.name) + " has two specs");
        std::abort();
      }
    }
  }
  ToolTable table;
  table.specs_ = std::move(specs);
  return table;
}

const ToolSpec* ToolTable::find(std::string_view name) const {
  const auto it = specs_->find(name);
  // The pointer leads into the shared map and holds while a table sharing that map lives.
  return it == specs_->end() ? nullptr : &it->second;
}

std::vector<std::string_view> ToolTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(specs_->size());
  for (const auto& [name, spec] : *specs_) out.push_back(name);
  return out;
}

TableCheck check_tool_table(const ToolTable& table, std::span<const std::string_view> catalogue,
                            std::span<const std::string_view> not_built) {
  const std::set<std::string_view> entries(catalogue.begin(), catalogue.end());
  const std::set<std::string_view> unbuilt(not_built.begin(), not_built.end());
  TableCheck check;
  for (const std::string_view name : entries) {
    if (!table.find(name) && !unbuilt.contains(name)) check.entries_without_spec.emplace_back(name);
  }
  for (const std::string_view name : table.names()) {
    if (!entries.contains(name)) check.specs_without_entry.emplace_back(name);
  }
  for (const std::string_view name : unbuilt) {
    // A listed name with a spec but no catalogue entry is reported here and among the specs
    // without an entry.
    if (table.find(name) || !entries.contains(name)) check.wrongly_not_built.emplace_back(name);
  }
  return check;
}

Result<void> tool_table_matches(const ToolTable& table, std::span<const std::string_view> catalogue,
                                std::span<const std::string_view> not_built) {
  const TableCheck check = check_tool_table(table, catalogue, not_built);
  if (check.ok()) return {};
  std::string message;
  const auto name_all = [&](std::string_view what, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      // The message is shared by all three groups, so the separator also falls between groups.
      if (!message.empty()) message += "; ";
      message += fmt::format("{} {}", name, what);
    }
  };
  name_all("has a catalogue entry but no tool spec", check.entries_without_spec);
  name_all("has a tool spec but no catalogue entry", check.specs_without_entry);
  name_all("is listed as not built but has a tool spec or no catalogue entry", check.wrongly_not_built);
  return fail(tool_error_with_message("tool_table_mismatch", std::move(message)));
}

}  // namespace zorvik::toolkit
