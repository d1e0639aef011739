// The bodies of the document index's tools, which the broker runs as executors after its host pin.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/archivon/index_run.h"

namespace zorvik::archivon {

// `archivon.search`: the query as one phrase, at most `limit` rows (20 when none).
Result<Json> execute_archivon_search(std::string_view query, std::optional<std::uint64_t> limit);

// `archivon.index`: the run's report with its ten keys.
Result<Json> execute_archivon_index(std::string_view root, const IndexOptions& options);

}  // namespace zorvik::archivon
