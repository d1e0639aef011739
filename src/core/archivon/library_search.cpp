#include "core/archivon/library_search.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "base/unicode.h"
#include "core/archivon/index_db.h"
#include "core/archivon/index_run.h"
#include "core/foundation/path_rules.h"
#include "platform/owner_only_files.h"

namespace zorvik::archivon {

namespace fs = std::filesystem;

namespace {

// The whole query as one FTS5 string, which FTS5 reads as a phrase: no operator, prefix or
// column filter of the caller's reaches the query syntax.
std::string phrase_of(std::string_view query) {
  std::string phrase = "\"";
  for (const char c : query) {
    phrase.push_back(c);
    if (c == '"') phrase.push_back('"');
  }
  phrase.push_back('"');
  return phrase;
}

}  // namespace

Result<SearchResult> search_library(std::string_view query, const std::optional<SearchOptions>& options) {
  const std::uint64_t limit =
      options && options->limit ? std::min<std::uint64_t>(*options->limit, kMaxSearchLimit) : kDefaultSearchLimit;
  auto db_path = ZORVIK_TRY(archivon_db_path());
  if (!platform::describe_path(db_path, true)) return SearchResult{};
  auto index = ZORVIK_TRY(open_archivon_index());

  // The full-text table's own rank column is BM25 with the default weights; ordering by it lets
  // the table hand rows over best first, so that the snippet, which reads and tokenizes the file's
  // text, is made only for the rows returned instead of for every match before sorting.
  std::string sql =
      "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, files_fts.rank, "
      "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) FROM files_fts JOIN files ON files.id = "
      "files_fts.rowid WHERE files_fts MATCH ?1";
  int next = 2;
  std::optional<PathRange> range;
  if (options && options->root) {
    range = folder_path_range(*options->root);
    sql += " AND files.path >= ?" + std::to_string(next) + " AND files.path < ?" + std::to_string(next + 1);
    next += 2;
  }
  const int first_extension = next;
  if (options && !options->extensions.empty()) {
    sql += " AND files.extension IN (";
    for (std::size_t i = 0; i < options->extensions.size(); ++i) {
      if (i > 0) sql += ",";
      sql += "?" + std::to_string(next++);
    }
    sql += ")";
  }
  sql += " ORDER BY files_fts.rank ASC LIMIT ?" + std::to_string(next);

  auto statement = index.db.prepare(sql);
  if (!statement) return fail(db_failed("prepare search: ", statement.error()));
  Result<void> bound = statement->bind(1, phrase_of(query));
  if (bound && range) bound = statement->bind(2, range->lower);
  if (bound && range) bound = statement->bind(3, range->upper);
  if (options) {
    for (std::size_t i = 0; bound && i < options->extensions.size(); ++i)
      bound = statement->bind(first_extension + static_cast<int>(i), unicode::to_lower_full(options->extensions[i]));
  }
  if (bound) bound = statement->bind(next, static_cast<std::int64_t>(limit));
  if (!bound) return fail(db_failed("query search: ", bound.error()));

  SearchResult result;
  result.indexed = true;
  std::optional<foundation::SensitiveLocations> locations;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(db_failed("query search: ", row.error()));
    if (!*row) break;
    SearchHit hit;
    hit.path = statement->column_text(0).value_or("");
    if (!locations) locations = foundation::SensitiveLocations::current();
    if (foundation::classify_sensitive_path(fs::path(hit.path), *locations)) continue;
    const std::string name = fs::path(hit.path).filename().string();
    hit.display_name = name.empty() ? hit.path : unicode::to_valid_utf8(name);
    hit.size_bytes = statement->column_int64(1);
    hit.mtime_unix = statement->column_int64(2);
    hit.extension = statement->column_text(3).value_or("");
    hit.rank = statement->column_double(4);
    hit.snippet = statement->column_text(5).value_or("");
    result.hits.push_back(std::move(hit));
  }
  return result;
}

OrderedJson search_result_json(const SearchResult& result) {
  OrderedJson hits = OrderedJson::array();
  for (const SearchHit& hit : result.hits) {
    OrderedJson item = OrderedJson::object();
    item["path"] = hit.path;
    item["display_name"] = hit.display_name;
    item["size_bytes"] = hit.size_bytes;
    item["mtime_unix"] = hit.mtime_unix;
    item["extension"] = hit.extension;
    item["rank"] = std::isfinite(hit.rank) ? OrderedJson(hit.rank) : OrderedJson(nullptr);
    item["snippet"] = hit.snippet;
    hits.push_back(std::move(item));
  }
  OrderedJson json = OrderedJson::object();
  json["indexed"] = result.indexed;
  json["hits"] = std::move(hits);
  return json;
}

}  // namespace zorvik::archivon
