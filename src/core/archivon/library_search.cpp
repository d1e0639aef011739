#include "core/archivon/library_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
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

// The connection searches keep between queries, with the statements it compiled. It is opened
// without SQLite's own mutex, so a search takes it out of the slot for its query and puts it back
// after; a search that finds the slot empty (another is running) opens a connection of its own.
// An index replaced or removed underneath is seen by the file's device and inode, which stay the
// kept file's own while its connection holds it open. Another connection's commit (an index
// run's rows, a rotation latch set or cleared) moves SQLite's data version: the schema check and
// the purge that every opening runs are then run again before the query, so that a kept
// connection answers what a fresh opening would.
struct KeptIndex {
  fs::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t checked_version = 0;  // the data version the last schema check and purge saw
  sqlite::Database db;
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::optional<KeptIndex>& kept_slot() {
  static std::optional<KeptIndex> slot;
  return slot;
}

std::optional<KeptIndex> take_kept(const fs::path& path, const platform::DescriptorFacts& file) {
  std::optional<KeptIndex> taken;
  std::optional<KeptIndex> stale;  // closed after the lock is let go
  {
    std::lock_guard lock(kept_mutex());
    auto& slot = kept_slot();
    if (!slot) return std::nullopt;
    if (slot->path == path && slot->device == file.device && slot->inode == file.inode)
      taken = std::move(slot);
    else
      stale = std::move(slot);
    slot.reset();
  }
  return taken;
}

void drop_kept() {
  std::optional<KeptIndex> gone;
  std::lock_guard lock(kept_mutex());
  gone = std::move(kept_slot());
  kept_slot().reset();
}

void give_back(KeptIndex index) {
  std::optional<KeptIndex> extra;
  std::lock_guard lock(kept_mutex());
  auto& slot = kept_slot();
  if (slot)
    extra = std::move(index);
  else
    slot = std::move(index);
}

// Changes with every commit of another connection to the file (never with this one's own).
Result<std::int64_t> data_version(const sqlite::Database& db) {
  auto statement = db.prepare_cached("PRAGMA data_version");
  if (!statement) return fail(db_failed("data version: ", statement.error()));
  auto row = statement->step();
  if (!row) return fail(db_failed("data version: ", row.error()));
  if (!*row) return fail(tool_error_with_message("db_failed", "data version: no row"));
  return statement->column_int64(0);
}

// The kept connection when it is still the index's and has passed the opening's checks at the
// data version it reads now; else a fresh opening.
Result<KeptIndex> ready_index(const fs::path& path, const platform::DescriptorFacts& file) {
  if (auto kept = take_kept(path, file)) {
    // Read before the checks: a commit made while they run is seen by the next search.
    auto version = ZORVIK_TRY(data_version(kept->db));
    if (version != kept->checked_version) {
      ZORVIK_TRY(init_archivon_schema(kept->db));
      ZORVIK_TRY(purge_exposed_device_identity(kept->db));
      kept->checked_version = version;
    }
    return std::move(*kept);
  }
  auto index = ZORVIK_TRY(open_archivon_index());
  // Closed at some later time, perhaps after its file was removed or replaced: a checkpoint at
  // that close would delete the log file by its name, which may by then be another index's.
  if (sqlite3_db_config(index.db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    return fail(db_failed("keep connection: ", index.db.last_error()));
  auto version = ZORVIK_TRY(data_version(index.db));
  return KeptIndex{std::move(index.path), file.device, file.inode, version, std::move(index.db)};
}

}  // namespace

namespace {

// The query on a connection that passed the opening's checks. Its statement is back in the
// connection's cache (reset, no read transaction open) when this returns.
Result<SearchResult> run_search(const sqlite::Database& db, std::string_view query,
                                const std::optional<SearchOptions>& options) {
  const std::uint64_t limit =
      options && options->limit ? std::min<std::uint64_t>(*options->limit, kMaxSearchLimit) : kDefaultSearchLimit;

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

  auto statement = db.prepare_cached(sql);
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

}  // namespace

Result<SearchResult> search_library(std::string_view query, const std::optional<SearchOptions>& options) {
  auto db_path = ZORVIK_TRY(archivon_db_location());
  const auto file = platform::describe_path(db_path, true);
  if (!file) {
    // The index is gone: a connection kept to the removed file goes too.
    drop_kept();
    return SearchResult{};
  }
  auto index = ZORVIK_TRY(ready_index(db_path, *file));
  auto result = run_search(index.db, query, options);
  // A connection whose query failed is closed rather than kept.
  if (result) give_back(std::move(index));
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
