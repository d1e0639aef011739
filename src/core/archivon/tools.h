// The document index's tools: their specs, arguments records and bodies; each run checks the host
// pin before it calls a body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/archivon/index_run.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::archivon {

// `archivon.search`: the query as one phrase, at most `limit` rows (20 when none).
Result<Json> execute_archivon_search(std::string_view query, std::optional<std::uint64_t> limit);

// `archivon.index`: the run's report with its ten keys.
Result<Json> execute_archivon_index(std::string_view root, const IndexOptions& options);

struct ArchivonSearchArgs {
  std::string query;
  // The low 32 bits of a non-negative integer; 20 otherwise.
  std::uint32_t limit = 20;
  bool operator==(const ArchivonSearchArgs&) const = default;
};
struct ArchivonIndexArgs {
  std::string root;
  IndexOptions options;
  bool operator==(const ArchivonIndexArgs&) const = default;
};
struct ArchivonEmbedArgs {
  std::string root;
  std::optional<std::uint64_t> limit;
  bool operator==(const ArchivonEmbedArgs&) const = default;
};

// The specs of archivon.search, archivon.index and archivon.embed.
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::archivon
