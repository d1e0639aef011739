/*
 * Connects three tool names to typed calls on the document index. Each row of the table pairs a
 * reader, which turns the JSON arguments into a record held in a std::any, with a run, which
 * checks the host pin, takes that record back out and calls a body. The bodies return the result
 * as JSON, and an error at any step ends the call there.
 */
#include "core/archivon/tools.h"

#include <any>
#include <array>

#include "core/archivon/chunk_embed.h"
#include "core/archivon/library_search.h"
#include "core/toolkit/arguments.h"

namespace zorvik::archivon {

// The root and extensions stay unset, so the search covers the whole index. A limit above 200 is
// cut later, in search_library.
Result<Json> execute_archivon_search(std::string_view query, std::optional<std::uint64_t> limit) {
  auto result = ZORVIK_TRY(search_library(query, SearchOptions{.limit = limit.value_or(kDefaultSearchLimit)}));
  return Json(search_result_json(result));
}

Result<Json> execute_archivon_index(std::string_view root, const IndexOptions& options) {
  auto report = ZORVIK_TRY(index_library_root(root, options));
  return Json(index_report_json(report));
}

namespace {

using toolkit::ToolCall;

// The pin is dereferenced here, so a call must carry one. Each run does this first, so a failed
// check stops it before its body is reached.
Result<void> pinned(const ToolCall& call) { return toolkit::verify_read_only_host_pin(*call.pin); }

Result<std::any> read_search(const Json& args) {
  auto query = ZORVIK_TRY(toolkit::read_text_argument(args, "query"));
  // Masking wraps rather than clamps: 4294967301 (2^32 + 5) becomes 5, while 500 passes through
  // and is cut to 200 by the search.
  const auto limit = toolkit::read_u64_argument(args, "limit");
  return ArchivonSearchArgs{std::move(query), limit ? static_cast<std::uint32_t>(*limit & 0xFFFFFFFFu) : 20u};
}

Result<std::any> read_index(const Json& args) {
  auto root = ZORVIK_TRY(toolkit::read_text_argument(args, "root"));
  auto skip = ZORVIK_TRY(toolkit::read_text_list(args, "skipDirNames"));
  return ArchivonIndexArgs{std::move(root), IndexOptions{.max_files = toolkit::read_u64_argument(args, "maxFiles"),
                                                         .max_depth = toolkit::read_u64_argument(args, "maxDepth"),
                                                         .skip_dir_names = std::move(skip)}};
}

Result<std::any> read_embed(const Json& args) {
  auto root = ZORVIK_TRY(toolkit::read_text_argument(args, "root"));
  return ArchivonEmbedArgs{std::move(root), toolkit::read_u64_argument(args, "limit")};
}

Result<Json> run_search(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ArchivonSearchArgs>(call));
  return execute_archivon_search(args->query, args->limit);
}

Result<Json> run_index(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ArchivonIndexArgs>(call));
  return execute_archivon_index(args->root, args->options);
}

Result<Json> run_embed(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ArchivonEmbedArgs>(call));
  return execute_archivon_embed(args->root, args->limit);
}

// The reader and the run in one row must name the same record type, because std::any hides it from
// the compiler. The array has static storage, so the span from tool_specs stays valid.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "archivon.search", .read = read_search, .run = run_search},
    {.name = "archivon.index", .read = read_index, .run = run_index},
    {.name = "archivon.embed", .read = read_embed, .run = run_embed},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::archivon
