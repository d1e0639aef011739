#include "core/archivon/tools.h"

#include "core/archivon/library_search.h"

namespace zorvik::archivon {

Result<Json> execute_archivon_search(std::string_view query, std::optional<std::uint64_t> limit) {
  auto result = search_library(query, SearchOptions{.limit = limit.value_or(kDefaultSearchLimit)});
  if (!result) return fail(result.error());
  return Json(search_result_json(*result));
}

Result<Json> execute_archivon_index(std::string_view root, const IndexOptions& options) {
  auto report = index_library_root(root, options);
  if (!report) return fail(report.error());
  return Json(index_report_json(*report));
}

}  // namespace zorvik::archivon
