/*
 * Opens the document index's SQLite file, brings its schema up to date and removes rows stored
 * under credential locations before handing the connection out. open_archivon_index runs the steps
 * in their required order: path, open, schema, purge. The purge reads its starting points from a
 * stored mark, deletes what it classifies as protected and then moves the mark, so a later open
 * looks at new rows only. An indexed device identity file sets a latch row in
 * archivon_security_state, and while that row is present the purge, and with it the opening, ends
 * in an error. inspect_archivon_security_store reads the latch by a separate read-only connection
 * that avoids this refusal.
 */
#include "core/archivon/index_db.h"

#include <sqlite3.h>
#include <array>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::archivon {

namespace fs = std::filesystem;

namespace {

// Also the value write_purge_mark restores after its attempt that does not wait.
constexpr int kBusyTimeoutMs = 5000;

// The journal mode is stored in the database file, but the other three settings belong to the
// connection, so the script has to run at every open. With the write-ahead log, NORMAL syncing may
// lose the last commits in a power cut but does not corrupt the file.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA secure_delete = ON;";

// Every statement is IF NOT EXISTS because the script runs at each open. A files_fts row has the
// rowid of its files row, and the table keeps its own copy of the text. No foreign key or trigger
// links the tables, so whoever deletes a file must also delete its full-text row and its chunks.
constexpr const char* kFilesSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    " id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE,"
    " display_name TEXT NOT NULL,"
    " extension TEXT NOT NULL DEFAULT '',"
    " size_bytes INTEGER NOT NULL,"
    " mtime_unix INTEGER NOT NULL,"
    " content_sha TEXT,"
    " indexed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension);"
    "CREATE INDEX IF NOT EXISTS idx_files_mtime ON files(mtime_unix);"
    "CREATE INDEX IF NOT EXISTS idx_files_path_prefix ON files(path);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5("
    " content, display_name, tokenize = 'porter unicode61 remove_diacritics 1');"
    "CREATE TABLE IF NOT EXISTS indexed_roots ("
    " path TEXT NOT NULL PRIMARY KEY,"
    " indexed_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS archivon_security_state ("
    " key TEXT NOT NULL PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " recorded_at INTEGER NOT NULL);";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so these are kept apart from the schema script and
// run one by one: a column that is already there then stops neither the others nor the opening.
constexpr auto kEmbeddingColumns = std::to_array<const char*>({
    "ALTER TABLE files ADD COLUMN embedding_model TEXT",
    "ALTER TABLE files ADD COLUMN embedding_blob BLOB",
    "ALTER TABLE files ADD COLUMN embedded_at INTEGER",
    "ALTER TABLE files ADD COLUMN embedded_content_sha TEXT",
});

// chunks repeats the path of its file, which lets the purge classify a chunk even when its files
// row is gone. A chunks_fts row has the rowid of its chunks row.
constexpr const char* kChunksSchema =
    "CREATE TABLE IF NOT EXISTS chunks ("
    " id INTEGER PRIMARY KEY,"
    " file_id INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " display_name TEXT NOT NULL,"
    " ordinal INTEGER NOT NULL,"
    " char_start INTEGER NOT NULL,"
    " char_end INTEGER NOT NULL,"
    " content TEXT NOT NULL,"
    " content_sha TEXT NOT NULL,"
    " embedding_model TEXT,"
    " embedding_blob BLOB,"
    " embedded_at INTEGER,"
    " indexed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_path ON chunks(path);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5("
    " content, tokenize = 'porter unicode61 remove_diacritics 1');";

// The mark of the last purge that left no protected row: under which rules and home folders it
// classified, and the highest row of each table it had classified (with that row's path, so that
// a top row deleted and its id given to a new row is noticed). Rows above the mark are new and
// are classified; when the rules, the home folders or a top row changed, every row is.
constexpr const char* kPurgeMarkSchema =
    "CREATE TABLE IF NOT EXISTS archivon_purge_mark ("
    " slot INTEGER PRIMARY KEY CHECK (slot = 1),"
    " rules_version INTEGER NOT NULL,"
    " homes TEXT NOT NULL,"
    " files_max_id INTEGER NOT NULL,"
    " files_max_path TEXT,"
    " chunks_max_id INTEGER NOT NULL,"
    " chunks_max_path TEXT,"
    " roots_max_rowid INTEGER NOT NULL);";

// The context is put directly before SQLite's text, so callers include the separator, as in "purge
// protected file: ".
Result<sqlite::Statement> prepare_or(sqlite::Database& db, std::string_view sql, std::string_view context) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(db_failed(context, statement.error()));
  return statement;
}

// Runs a statement with one integer parameter to its end.
Result<void> run_with_id(sqlite::Database& db, std::string_view sql, std::int64_t id, std::string_view context) {
  auto statement = ZORVIK_TRY(prepare_or(db, sql, context));
  if (auto bound = statement.bind(1, id); !bound) return fail(db_failed(context, bound.error()));
  if (auto ran = statement.run(); !ran) return fail(db_failed(context, ran.error()));
  return {};
}

// An empty table gives id 0 and no path; row_still_has_path accepts that id without a lookup.
struct TableTop {
  std::int64_t id = 0;
  std::optional<std::string> path;
};

// The highest id of the table and that row's path.
Result<TableTop> table_top(sqlite::Database& db, std::string_view table, std::string_view id_column,
                           std::string_view context) {
  // SQL parameters cannot stand for table or column names, so these are joined into the text. Pass
  // literals here, as the callers do, and no outside input.
  const std::string sql = "SELECT " + std::string(id_column) + ", path FROM " + std::string(table) + " ORDER BY " +
                          std::string(id_column) + " DESC LIMIT 1";
  auto statement = ZORVIK_TRY(prepare_or(db, sql, context));
  auto row = statement.step();
  if (!row) return fail(db_failed(context, row.error()));
  TableTop top;
  if (*row) {
    top.id = statement.column_int64(0);
    top.path = statement.column_text(1);
  }
  return top;
}

// Whether the row of that id still exists with that path.
bool row_still_has_path(sqlite::Database& db, std::string_view table, std::string_view id_column, std::int64_t id,
                        const std::optional<std::string>& path) {
  // Id 0 was recorded for an empty table, so there is no row to compare and the scan begins at the
  // first id above 0.
  if (id == 0) return true;
  auto statement = db.prepare("SELECT path FROM " + std::string(table) + " WHERE " + std::string(id_column) + " = ?1");
  // A failed statement counts as a changed row. The caller then drops the mark and classifies
  // everything, which costs time but leaves no row out.
  if (!statement || !statement->bind(1, id)) return false;
  auto row = statement->step();
  return row && *row && statement->column_text(0) == path;
}

// The ids are exclusive lower bounds: files_from 120 makes the scan start above id 120. The
// default value means a full scan, and `holds` tells write_purge_mark whether a stored mark was
// accepted.
struct PurgeMark {
  std::int64_t files_from = 0;
  std::int64_t chunks_from = 0;
  std::int64_t roots_from = 0;
  bool holds = false;
};

// The text the home folders the classification depends on give, in discovery order.
std::string homes_fingerprint() {
  // Compared as one text, so a home folder added, removed or found in another order drops the mark
  // and causes a full scan.
  std::string text;
  for (const fs::path& home : foundation::home_dir_forms()) {
    text += home.string();
    text.push_back('\n');
  }
  return text;
}

// Where the scan of each table starts: after the marked rows when the mark still holds, else
// at the first row.
PurgeMark read_purge_mark(sqlite::Database& db, const std::string& homes) {
  auto statement = db.prepare(
      "SELECT rules_version, homes, files_max_id, files_max_path, chunks_max_id, chunks_max_path, roots_max_rowid "
      "FROM archivon_purge_mark WHERE slot = 1");
  if (!statement) return {};
  auto row = statement->step();
  if (!row || !*row) return {};
  // A row judged harmless under other rules or another home folder may be protected now, so a mark
  // made under those is not used.
  if (statement->column_int64(0) != foundation::kSensitivePathRulesVersion || statement->column_text(1) != homes)
    return {};
  const std::int64_t files_id = statement->column_int64(2);
  const auto files_path = statement->column_text(3);
  const std::int64_t chunks_id = statement->column_int64(4);
  const auto chunks_path = statement->column_text(5);
  const std::int64_t roots_rowid = statement->column_int64(6);
  // The columns are already held in locals; resetting ends this read before the two lookups below.
  statement->reset();
  // The tables have no AUTOINCREMENT, so SQLite gives a new row the highest id plus one. If row
  // 120 was the top, is deleted and another file is stored, that file gets 120 again and "id >
  // 120" would pass over it; the differing path reveals this.
  if (!row_still_has_path(db, "files", "id", files_id, files_path)) return {};
  if (!row_still_has_path(db, "chunks", "id", chunks_id, chunks_path)) return {};
  return {files_id, chunks_id, roots_rowid, true};
}

// Records the mark without waiting for another writer: a mark that cannot be written now only
// means the next open classifies the same rows again.
void write_purge_mark(sqlite::Database& db, const std::string& homes, const PurgeMark& read) {
  // Read after the purge's deletions, so the recorded paths belong to rows that survived it.
  auto files = table_top(db, "files", "id", "mark");
  auto chunks = table_top(db, "chunks", "id", "mark");
  auto roots = table_top(db, "indexed_roots", "rowid", "mark");
  if (!files || !chunks || !roots) return;
  // When no top id has moved there is nothing to record, and opening an unchanged index makes no
  // write here.
  if (read.holds && files->id == read.files_from && chunks->id == read.chunks_from && roots->id == read.roots_from)
    return;
  (void)db.set_busy_timeout(0);
  // The zero timeout set just before makes a lock held by another connection fail at once. The
  // fixed slot 1 together with the upsert keeps the table at one row.
  auto statement = db.prepare(
      "INSERT INTO archivon_purge_mark (slot, rules_version, homes, files_max_id, files_max_path, chunks_max_id, "
      "chunks_max_path, roots_max_rowid) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(slot) DO UPDATE SET "
      "rules_version = excluded.rules_version, homes = excluded.homes, files_max_id = excluded.files_max_id, "
      "files_max_path = excluded.files_max_path, chunks_max_id = excluded.chunks_max_id, "
      "chunks_max_path = excluded.chunks_max_path, roots_max_rowid = excluded.roots_max_rowid");
  // An empty table has no top path, which is why the two path columns of the mark allow NULL. A
  // failed bind skips the write, and the older mark stays.
  if (statement && statement->bind(1, std::int64_t{foundation::kSensitivePathRulesVersion}) &&
      statement->bind(2, homes) && statement->bind(3, files->id) && statement->bind(4, files->path) &&
      statement->bind(5, chunks->id) && statement->bind(6, chunks->path) && statement->bind(7, roots->id)) {
    (void)statement->run();
  }
  (void)db.set_busy_timeout(kBusyTimeoutMs);
}

// Classifies each distinct path once, the home locations worked out at the first one.
class PathClassifier {
 public:
  // The chunks of one file share its path, so a file with 50 new chunks costs one classification
  // and 50 lookups. Verdicts stay valid because the locations do not change during the life of the
  // object.
  bool is_protected(const std::string& path) {
    const auto known = verdicts_.find(path);
    if (known != verdicts_.end()) return known->second;
    // Worked out on first need, so a purge that finds no new rows does not pay for it.
    if (!locations_) locations_ = foundation::SensitiveLocations::current();
    const bool found = foundation::classify_sensitive_path(fs::path(path), *locations_).has_value();
    verdicts_.emplace(path, found);
    return found;
  }

 private:
  std::optional<foundation::SensitiveLocations> locations_;
  std::map<std::string, bool, std::less<>> verdicts_;
};

struct ProtectedRow {
  std::int64_t id = 0;
  std::string path;
};

// The statement must select the id first and the path second and take the lower bound as ?1.
// Matches are gathered into a vector, so the caller deletes only after the scan has ended and not
// from a table still being stepped through.
Result<std::vector<ProtectedRow>> protected_rows(sqlite::Database& db, std::string_view sql, std::int64_t from,
                                                 PathClassifier& classifier, std::string_view scan_context,
                                                 std::string_view query_context) {
  auto statement = ZORVIK_TRY(prepare_or(db, sql, scan_context));
  if (auto bound = statement.bind(1, from); !bound) return fail(db_failed(scan_context, bound.error()));
  std::vector<ProtectedRow> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return fail(db_failed(query_context, row.error()));
    if (!*row) break;
    if (statement.column_type(1) != sqlite::Statement::ColumnType::text) continue;
    auto path = statement.column_text(1);
    if (path && classifier.is_protected(*path)) rows.push_back({statement.column_int64(0), std::move(*path)});
  }
  return rows;
}

}  // namespace

Error db_failed(std::string_view context, const Error& sqlite_error) {
  return tool_error_with_message("db_failed", std::string(context) + sqlite_error.message);
}

Result<fs::path> archivon_db_location() {
  const auto folder = foundation::data_dir();
  if (!folder) return fail(tool_error_new("invalid_path", "neither HOME nor USERPROFILE set"));
  return *folder / fs::path(std::string(kArchivonFileName));
}

Result<fs::path> archivon_db_path() {
  auto path = ZORVIK_TRY(archivon_db_location());
  // Creates the folder only; the database file itself is made in open_archivon_db.
  if (auto made = platform::create_private_directories(path.parent_path()); !made)
    return fail(tool_error_io_failed("mkdir state dir: " + platform::io_error_text(made.error())));
  return path;
}

Result<sqlite::Database> open_archivon_db(const fs::path& path) {
  auto open_failed = [&](std::string text) {
    return tool_error_with_message("db_failed", "open " + path.string() + ": " + std::move(text));
  };
  // Must come before SQLite opens the path: with the CREATE flag SQLite would make a missing file
  // itself, with the process's default permissions.
  if (auto prepared = platform::prepare_private_file(path); !prepared)
    return fail(open_failed(platform::io_error_text(prepared.error())));
  // NOMUTEX leaves out the connection's own lock, so two threads must not use this connection at
  // the same time.
  auto db =
      sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(open_failed(db.error().message));
  if (auto timeout = db->set_busy_timeout(kBusyTimeoutMs); !timeout) return fail(open_failed(timeout.error().message));
  if (auto pragmas = db->execute_script(kPragmas); !pragmas) return fail(db_failed("pragmas: ", pragmas.error()));
  return db;
}

// Safe to repeat on a current database, and required before the purge, which reads these tables.
// The files script goes first because the ALTER statements need its table.
Result<void> init_archivon_schema(sqlite::Database& db) {
  if (auto made = db.execute_script(kFilesSchema); !made) return fail(db_failed("init schema: ", made.error()));
  for (const char* alter : kEmbeddingColumns) {
    auto added = db.execute_script(alter);
    // SQLite reports an existing column under its general error code, so the message text is what
    // tells it apart. On a second open the first ALTER fails with "duplicate column name:
    // embedding_model" and the loop goes on; any other message ends the opening.
    if (!added && added.error().message.find("duplicate column") == std::string::npos)
      return fail(db_failed("alter for embeddings: ", added.error()));
  }
  if (auto made = db.execute_script(kChunksSchema); !made) return fail(db_failed("init chunks schema: ", made.error()));
  if (auto made = db.execute_script(kPurgeMarkSchema); !made)
    return fail(db_failed("init purge mark schema: ", made.error()));
  return {};
}

// Since the purge fails while the latch is set, its error leaves here in place of a connection,
// and no caller of this function can work on the index until the latch is gone.
Result<OpenedIndex> open_archivon_index() {
  auto path = ZORVIK_TRY(archivon_db_path());
  auto db = ZORVIK_TRY(open_archivon_db(path));
  ZORVIK_TRY(init_archivon_schema(db));
  ZORVIK_TRY(purge_exposed_device_identity(db));
  return OpenedIndex{std::move(path), std::move(db)};
}

// The separators are unified before the comparison, so paths written in the Windows manner match
// too. The "/" required before the tail keeps out a folder whose name merely ends like the
// expected one.
bool path_names_device_identity_file(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  text = unicode::ascii_lower(text);
  constexpr std::string_view kTail = ".zorvik-studio/device-identity.json";
  return text == kTail || text.ends_with("/" + std::string(kTail));
}

// The order carries the guarantees: find the protected rows, record an exposure, delete, move the
// mark, and report the latch last, so that a refused call has still purged. No transaction
// surrounds the steps here; a failure part way leaves the old mark, and the next call scans the
// same range again.
Result<std::uint64_t> purge_exposed_device_identity(sqlite::Database& db) {
  // Already latched? Any failure, a missing table included, counts as not latched.
  bool latched = false;
  if (auto statement = db.prepare("SELECT 1 FROM archivon_security_state WHERE key = ?1 LIMIT 1");
      statement && statement->bind(1, kRotationLatchKey)) {
    auto row = statement->step();
    latched = row && *row;
  }

  const std::string homes = homes_fingerprint();
  const PurgeMark mark = read_purge_mark(db, homes);
  PathClassifier classifier;

  // Both scans finish before the first deletion, so the exposure check below sees every match.
  auto files = ZORVIK_TRY(protected_rows(db, "SELECT id, path FROM files WHERE id > ?1", mark.files_from, classifier,
                                         "protected file scan: ", "protected file query: "));
  auto chunks = ZORVIK_TRY(protected_rows(db, "SELECT id, path FROM chunks WHERE id > ?1", mark.chunks_from, classifier,
                                          "protected chunk scan: ", "protected chunk query: "));

  const auto names_identity = [](const ProtectedRow& row) { return path_names_device_identity_file(row.path); };
  const bool exposed = std::any_of(files.begin(), files.end(), names_identity) ||
                       std::any_of(chunks.begin(), chunks.end(), names_identity);
  if (exposed) {
    // Written before the rows are deleted: they are the only evidence of the exposure, and a stop
    // between the two steps would otherwise lose it. The conflict clause leaves recorded_at alone,
    // since rotation_latch_proof_sha256 hashes that time and a new one would change the proof.
    auto statement = ZORVIK_TRY(prepare_or(db,
                                           "INSERT INTO archivon_security_state (key, value, recorded_at)\n"
                                           "VALUES (?1, 'rotation_required', ?2)\n"
                                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                           "record device identity exposure: "));
    auto bound = statement.bind(1, kRotationLatchKey);
    if (bound) bound = statement.bind(2, static_cast<std::int64_t>(unix_now_secs()));
    if (bound) bound = statement.run();
    if (!bound) return fail(db_failed("record device identity exposure: ", bound.error()));
  }

  // A chunk can be reached by its own path and through its file, and the set keeps it once. File 7
  // with chunks 20 and 21, all protected, gives {20, 21} and a count of 1 + 2 = 3.
  std::set<std::int64_t> chunk_ids;
  for (const ProtectedRow& chunk : chunks) chunk_ids.insert(chunk.id);
  for (const ProtectedRow& file : files) {
    // Takes the file's chunks whatever their own path says or whichever side of the mark they are
    // on.
    auto statement = ZORVIK_TRY(prepare_or(db, "SELECT id FROM chunks WHERE file_id = ?1", "protected child chunks: "));
    if (auto bound = statement.bind(1, file.id); !bound)
      return fail(db_failed("protected child chunks: ", bound.error()));
    while (true) {
      auto row = statement.step();
      if (!row) return fail(db_failed("protected child chunk query: ", row.error()));
      if (!*row) break;
      chunk_ids.insert(statement.column_int64(0));
    }
  }
  for (const std::int64_t id : chunk_ids) {
    // The full-text row goes first. If the run stops between the two deletions, the chunks row
    // still leads the next purge to the id; the other way round, the text would stay in chunks_fts
    // with nothing pointing at it.
    ZORVIK_TRY(run_with_id(db, "DELETE FROM chunks_fts WHERE rowid = ?1", id, "purge protected chunk FTS: "));
    ZORVIK_TRY(run_with_id(db, "DELETE FROM chunks WHERE id = ?1", id, "purge protected chunk: "));
  }
  // Files go after their chunks, because the files row is what leads to chunks found by file_id.
  for (const ProtectedRow& file : files) {
    ZORVIK_TRY(run_with_id(db, "DELETE FROM files_fts WHERE rowid = ?1", file.id, "purge protected file FTS: "));
    ZORVIK_TRY(run_with_id(db, "DELETE FROM files WHERE id = ?1", file.id, "purge protected file: "));
  }

  // indexed_roots has a text primary key, so the scan goes by SQLite's implicit rowid. The
  // classifier is shared with the scans above and reuses their verdicts.
  auto roots = ZORVIK_TRY(protected_rows(db, "SELECT rowid, path FROM indexed_roots WHERE rowid > ?1", mark.roots_from,
                                         classifier, "protected root scan: ", "protected root query: "));
  for (const ProtectedRow& root : roots) {
    auto statement = ZORVIK_TRY(prepare_or(db, "DELETE FROM indexed_roots WHERE path = ?1", "purge protected root: "));
    auto gone = statement.bind(1, root.path);
    if (gone) gone = statement.run();
    if (!gone) return fail(db_failed("purge protected root: ", gone.error()));
  }

  // Root rows are not part of the count; they hold a path and a time but no document text.
  const std::uint64_t purged = files.size() + chunk_ids.size();
  if (purged > 0) {
    // The deleted text must not linger in the write-ahead log either.
    if (auto checkpoint = db.execute_script("PRAGMA wal_checkpoint(TRUNCATE);"); !checkpoint)
      return fail(db_failed("truncate protected-data WAL: ", checkpoint.error()));
  }
  // Reached only when all deletions succeeded, and placed before the latch check so that refused
  // calls also save the next one a full scan.
  write_purge_mark(db, homes, mark);

  if (latched || exposed) {
    diagnostic_line("archivon-security", "device identity index exposure detected; rotation required");
    return fail(tool_error_new(kRotationRequiredCode, kRotationExposureMessage));
  }
  return purged;
}

// Lets a connection that must not create the schema tell a database without the table from one
// that fails to answer.
Result<bool> archivon_security_table_exists(sqlite::Database& db) {
  auto statement =
      ZORVIK_TRY(prepare_or(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'archivon_security_state'",
                            "inspect archivon security schema: "));
  auto row = statement.step();
  if (!row) return fail(db_failed("inspect archivon security schema: ", row.error()));
  return *row;
}

// The outer Result carries a failed read and the inner optional an unset latch, so a caller can
// keep "not set" apart from "could not tell".
Result<std::optional<std::int64_t>> read_rotation_latch(sqlite::Database& db) {
  constexpr std::string_view kContext = "read archivon rotation latch: ";
  auto statement = ZORVIK_TRY(prepare_or(db,
                                         "SELECT recorded_at FROM archivon_security_state\n"
                                         "WHERE key = ?1 AND value = 'rotation_required' LIMIT 1",
                                         kContext));
  if (auto bound = statement.bind(1, kRotationLatchKey); !bound) return fail(db_failed(kContext, bound.error()));
  auto row = statement.step();
  if (!row) return fail(db_failed(kContext, row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(statement.column_int64(0));
}

// Does not use open_archivon_index, which would fail while the latch is set, just when the
// rotation needs to read it.
Result<std::optional<std::int64_t>> inspect_archivon_security_store() {
  auto path = ZORVIK_TRY(archivon_db_path());
  if (!platform::describe_path(path, /*follow=*/true)) return std::optional<std::int64_t>();
  // Looks at the entry itself where the call above followed links, so a link to a regular file
  // passes there and is refused by the kind check below.
  auto facts = platform::describe_path(path, /*follow=*/false);
  if (!facts)
    return fail(tool_error_io_failed("inspect archivon security store: " + platform::io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular)
    return fail(tool_error_io_failed("archivon security store must be a regular non-link file"));
  // Without the CREATE flag and the schema step, this connection neither makes a database nor
  // changes one.
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(db_failed("open archivon security store: ", db.error()));
  (void)db->set_busy_timeout(kBusyTimeoutMs);
  auto table = ZORVIK_TRY(archivon_security_table_exists(*db));
  if (!table) return std::optional<std::int64_t>();
  return read_rotation_latch(*db);
}

// With recorded_at 1700000000 and the id "abc" the hashed text is
// "rotation-latch-v1:1700000000:abc". A latch recorded at another time gives another digest.
std::string rotation_latch_proof_sha256(std::int64_t recorded_at, std::string_view old_device_id) {
  return sha256_hex_text(std::string(kLatchProofLabel) + std::to_string(recorded_at) + ":" +
                         std::string(old_device_id));
}

}  // namespace zorvik::archivon
