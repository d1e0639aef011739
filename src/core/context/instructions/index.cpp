/*
 * Keeps the instruction records in a SQLite file, together with a full-text index, float copies of
 * their embeddings, the skill files read earlier and a saved image of the whole registry. Opening
 * creates what is absent from the schema; after that a record write checks the stored hash and
 * model, updates the row, then rebuilds its text entry and vector copy under the same row id.
 * Triggers in the schema drop vector copies and the registry digest when a record changes, so the
 * order of writes matters: the copy goes in after its record and the digest after all records. The
 * dot product for ranking reads the stored vector bytes directly.
 */
#include "core/context/instructions/index.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "platform/owner_only_files.h"

namespace zorvik::context {

namespace {

// The row id of a record is also the key of its vector copy and its text entry. The vector
// triggers fire whenever an update names one of their columns, even with equal values, so an
// upsert always drops the copy and it must be written again afterwards. The state trigger compares
// values instead and leaves the embedding columns out: storing an embedding for an unchanged
// record keeps the saved registry valid, while a changed name or content sets its digest to null.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS instruction_records (
  row_id INTEGER PRIMARY KEY,
  instruction_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  namespace TEXT NOT NULL,
  trust INTEGER NOT NULL,
  scope TEXT NOT NULL,
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  aliases TEXT NOT NULL,
  embedding_model TEXT,
  embedding_json TEXT,
  provenance_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_instruction_scope_trust
  ON instruction_records(scope, trust);
CREATE VIRTUAL TABLE IF NOT EXISTS instruction_fts USING fts5(
  instruction_id UNINDEXED,
  name,
  aliases,
  content,
  tokenize='porter unicode61 remove_diacritics 1'
);
CREATE TABLE IF NOT EXISTS instruction_vectors (
  row_id INTEGER PRIMARY KEY,
  embedding_model TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  norm REAL NOT NULL,
  vector BLOB NOT NULL
);
CREATE TRIGGER IF NOT EXISTS instruction_vectors_follow_update
  AFTER UPDATE OF row_id, content_hash, embedding_model, embedding_json ON instruction_records
  BEGIN DELETE FROM instruction_vectors WHERE row_id = old.row_id; END;
CREATE TRIGGER IF NOT EXISTS instruction_vectors_follow_insert
  AFTER INSERT ON instruction_records
  BEGIN DELETE FROM instruction_vectors WHERE row_id = new.row_id; END;
CREATE TRIGGER IF NOT EXISTS instruction_vectors_follow_delete
  AFTER DELETE ON instruction_records
  BEGIN DELETE FROM instruction_vectors WHERE row_id = old.row_id; END;
CREATE INDEX IF NOT EXISTS idx_instruction_embedding_model
  ON instruction_records(embedding_model, instruction_id, trust, scope);
CREATE INDEX IF NOT EXISTS idx_instruction_current
  ON instruction_records(instruction_id, content_hash, embedding_model);
CREATE TABLE IF NOT EXISTS instruction_skill_files (
  path TEXT PRIMARY KEY,
  stamp TEXT NOT NULL,
  marker_stamp TEXT,
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  base_content_hash TEXT,
  base_version TEXT
);
CREATE TABLE IF NOT EXISTS instruction_registry_state (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  inputs TEXT,
  records BLOB NOT NULL
);
CREATE TRIGGER IF NOT EXISTS instruction_registry_state_follows_insert
  AFTER INSERT ON instruction_records
  BEGIN UPDATE instruction_registry_state SET inputs = NULL; END;
CREATE TRIGGER IF NOT EXISTS instruction_registry_state_follows_delete
  AFTER DELETE ON instruction_records
  BEGIN UPDATE instruction_registry_state SET inputs = NULL; END;
CREATE TRIGGER IF NOT EXISTS instruction_registry_state_follows_update
  AFTER UPDATE ON instruction_records
  WHEN old.instruction_id IS NOT new.instruction_id OR old.name IS NOT new.name
    OR old.namespace IS NOT new.namespace OR old.trust IS NOT new.trust OR old.scope IS NOT new.scope
    OR old.content IS NOT new.content OR old.content_hash IS NOT new.content_hash
    OR old.aliases IS NOT new.aliases OR old.provenance_json IS NOT new.provenance_json
  BEGIN UPDATE instruction_registry_state SET inputs = NULL; END;
CREATE TABLE IF NOT EXISTS instruction_vector_generation (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  generation INTEGER NOT NULL
);
)sql";

// Every write that can change a stored vector gives the store a fresh generation, so a vector file
// written for an earlier state of the store is never read.
std::string generation_triggers() {
  // Each pair gives a trigger's name ending and its event: the first becomes
  // instruction_generation_follows_record_insert, run AFTER INSERT ON instruction_records. The
  // generation is a random number, not a counter, so two values can be compared for equality but
  // not for age.
  static constexpr std::pair<std::string_view, std::string_view> kWrites[] = {
      {"record_insert", "INSERT ON instruction_records"},
      {"record_update", "UPDATE OF row_id, content_hash, embedding_model, embedding_json ON instruction_records"},
      {"record_delete", "DELETE ON instruction_records"},
      {"copy_insert", "INSERT ON instruction_vectors"},
      {"copy_update", "UPDATE ON instruction_vectors"},
      {"copy_delete", "DELETE ON instruction_vectors"},
  };
  std::string sql;
  for (const auto& [name, write] : kWrites) {
    sql += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS instruction_generation_follows_{}\n  AFTER {}\n"
        "  BEGIN INSERT INTO instruction_vector_generation (slot, generation) VALUES (1, random())\n"
        "    ON CONFLICT(slot) DO UPDATE SET generation = excluded.generation; END;\n",
        name, write);
  }
  return sql;
}

// The row id is the primary key, so a second write replaces the first and a record has at most one
// copy.
constexpr const char* kInsertVector =
    "INSERT OR REPLACE INTO instruction_vectors (row_id, embedding_model, content_hash, norm, vector) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// Every open checks every record by these three columns. Each row holds its content and an
// embedding of tens of kilobytes, one row to a page or more, so the checks read them from the
// index that holds them alone (named, since the unique id index ranks the same to the planner).
constexpr const char* kSelectStored =
    "SELECT content_hash, embedding_model FROM instruction_records INDEXED BY idx_instruction_current "
    "WHERE instruction_id = ?1";

// On a known id the row is updated in place and keeps its row id, which the text index and the
// vector copies depend on; INSERT OR REPLACE would delete the row and give it a new one. The
// embedding columns are overwritten too, so new content written without an embedding clears the
// one made for the old content.
constexpr const char* kUpsertRecord = R"sql(
INSERT INTO instruction_records (instruction_id, name, namespace, trust, scope, content,
  content_hash, aliases, embedding_model, embedding_json, provenance_json)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(instruction_id) DO UPDATE SET
  name = excluded.name,
  namespace = excluded.namespace,
  trust = excluded.trust,
  scope = excluded.scope,
  content = excluded.content,
  content_hash = excluded.content_hash,
  aliases = excluded.aliases,
  embedding_model = excluded.embedding_model,
  embedding_json = excluded.embedding_json,
  provenance_json = excluded.provenance_json
)sql";

// Keyed by path: a file read again takes the place of its earlier entry.
constexpr const char* kKeepSkillFile =
    "INSERT OR REPLACE INTO instruction_skill_files (path, stamp, marker_stamp, content, content_hash, "
    "base_content_hash, base_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Written only when it differs from what is stored, so that an open that changed nothing
// writes nothing.
constexpr const char* kSaveRegistryState = R"sql(
INSERT INTO instruction_registry_state (slot, inputs, records) VALUES (1, ?1, ?2)
ON CONFLICT(slot) DO UPDATE SET inputs = excluded.inputs, records = excluded.records
  WHERE inputs IS NOT excluded.inputs OR records IS NOT excluded.records
)sql";

constexpr const char* kSelectRowId = "SELECT row_id FROM instruction_records WHERE instruction_id = ?1";
// Virtual tables take no upsert, so a text entry is replaced by this delete followed by the insert
// below, both under the record's row id.
constexpr const char* kDeleteFts = "DELETE FROM instruction_fts WHERE rowid = ?1";
constexpr const char* kInsertFts =
    "INSERT INTO instruction_fts (rowid, instruction_id, name, aliases, content) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

std::unexpected<Error> db_error(const Error& e) { return fail(index_database_error(e)); }

// Makes one text of the list for the aliases column: "pdf" and "word file" become "pdf word file".
// Where one alias ends and the next begins can't be read back from it.
std::string join_spaced(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Prepares `sql` and binds the values to ?1, ?2, ... in order.
template <typename... Values>
Result<sqlite::Statement> prepared(const sqlite::Database& db, const char* sql, const Values&... values) {
  // Errors leave here as the database gave them; the callers wrap them with db_error, so wrapping
  // here would do it twice.
  auto stmt = ZORVIK_TRY(db.prepare(sql));
  int index = 0;
  Result<void> bound;
  auto bind_next = [&](const auto& value) {
    // The index is raised before use because SQLite numbers parameters from 1. After a failed bind
    // the remaining values are passed over, which keeps the first error as the one returned.
    if (bound) bound = stmt.bind(++index, value);
  };
  (bind_next(values), ...);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

// The look-up comes first because even an insert that is ignored needs the write lock, and nearly
// every open finds the row in place.
Result<void> seed_vector_generation(sqlite::Database& db) {
  auto present = db.prepare("SELECT 1 FROM instruction_vector_generation WHERE slot = 1");
  if (!present) return db_error(std::move(present.error()));
  auto row = present->step();
  if (!row) return db_error(std::move(row.error()));
  if (*row) return {};
  // Another process may seed the row between the look-up and this insert; OR IGNORE then keeps the
  // value it wrote.
  if (auto r = db.execute_script("INSERT OR IGNORE INTO instruction_vector_generation (slot, generation) "
                                 "VALUES (1, random());");
      !r) {
    return db_error(std::move(r.error()));
  }
  return {};
}

}  // namespace

Result<sqlite::Database> open_instruction_database(const std::filesystem::path& file) {
  // SQLite would create the file readable by everyone; its journals take the file's mode.
  if (auto ready = platform::prepare_private_file(file); !ready)
    return std::unexpected(index_io_error("prepare " + file.string() + ": " + ready.error().message()));
  // NOMUTEX means SQLite does no locking of its own on this connection, so it must be used by one
  // thread at a time. A background run opens its own.
  auto db =
      sqlite::Database::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db_error(std::move(db.error()));
  // Set before the schema runs, since those statements may already meet a lock held by another
  // process. They then wait up to five seconds instead of failing at once.
  if (auto r = db->set_busy_timeout(5000); !r) return db_error(std::move(r.error()));
  // Runs on every open; the IF NOT EXISTS clauses leave present tables, indexes and triggers as
  // they are. It also means that editing a trigger's text here does not change it in a store that
  // already has one of that name.
  if (auto r = db->execute_script(kSchema); !r) return db_error(std::move(r.error()));
  // Built per open, not kept in a static: a background backfill may still open the store while
  // the process's statics are being destroyed.
  const std::string triggers = generation_triggers();
  if (auto r = db->execute_script(triggers.c_str()); !r) return db_error(std::move(r.error()));
  // A store made before the generation existed gets one, without a write on every open.
  ZORVIK_TRY(seed_vector_generation(*db));
  // Retrieval reads every stored embedding before each turn; reading pages through a
  // mapping saves copying them into a fresh connection's cache each time.
  if (auto r = db->execute_script("PRAGMA mmap_size = 268435456;"); !r) return db_error(std::move(r.error()));
  return std::move(*db);
}

// Writes the vector as a JSON array without spaces: 0.5, NaN, -2 becomes [0.5,null,-2], and an
// empty vector becomes [].
std::string embedding_json_text(const std::vector<float>& vector) {
  std::string out = "[";
  char buffer[64];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i != 0) out += ',';
    const float v = vector[i];
    if (!std::isfinite(v)) {
      out += "null";
      continue;
    }
    // Without a format or precision, to_chars gives the shortest text that reads back as the same
    // float. That is far shorter than the buffer for any finite value, so the error code needs no
    // look.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
  }
  out += ']';
  return out;
}

// A path may hold any bytes on some systems, while JSON text must be valid Unicode, so the path is
// checked before it goes in. Absent values are written as null rather than left out, so the text
// has the same keys for each record.
Result<std::string> provenance_json_text(const InstructionProvenance& p) {
  if (p.sourcePath && !unicode::is_valid_utf8(*p.sourcePath)) {
    return std::unexpected(index_io_error("path contains invalid UTF-8 characters"));
  }
  OrderedJson object = OrderedJson::object();
  object["source"] = p.source;
  object["sourcePath"] = json_or_null(p.sourcePath);
  object["forkedFrom"] = json_or_null(p.forkedFrom);
  object["sourceVersion"] = json_or_null(p.sourceVersion);
  object["parentVersion"] = json_or_null(p.parentVersion);
  object["parentHash"] = json_or_null(p.parentHash);
  object["signer"] = json_or_null(p.signer);
  return json_text(object);
}

namespace {

// The check and the write of one record, inside the caller's transaction. `stored` is the
// prepared look-up of kSelectStored, kept by a caller that writes record after record.
Result<bool> write_instruction_record(sqlite::Database& db, sqlite::Statement& stored, const InstructionEntry& entry,
                                      const InstructionEmbedding& embedding) {
  {
    // The statement is shared by a whole run of records and may still stand on the previous one;
    // it must be reset before a new value can be bound.
    stored.reset();
    if (auto bound = stored.bind(1, entry.instruction_id); !bound) return db_error(std::move(bound.error()));
    auto row = stored.step();
    if (!row) return db_error(std::move(row.error()));
    bool current = false;
    if (*row && stored.column_text_view(0) == entry.content_hash) {
      const auto stored_model = stored.column_text(1);
      // With the same hash, an entry without a model is always current, so a plain registry save
      // leaves an embedded row and its embedding alone. An entry with a model is current only if
      // the row has that same model: a row with none, or with another, is written again.
      current = !embedding.model || (stored_model && *stored_model == *embedding.model);
    }
    // Ends the look-up before the writes below, and on the early return as well.
    stored.reset();
    if (current) return false;
  }

  const std::string aliases = join_spaced(entry.aliases);
  const std::optional<std::string> embedding_json =
      embedding.vector ? std::make_optional(embedding_json_text(*embedding.vector)) : std::nullopt;
  // Built before the first write, so a path that can't be stored ends the call with the row
  // untouched.
  auto provenance = ZORVIK_TRY(provenance_json_text(entry.provenance));

  auto upsert = prepared(db, kUpsertRecord, entry.instruction_id, entry.name, namespace_word(entry.namespace_),
                         static_cast<std::int64_t>(entry.trust), scope_word(entry.scope), entry.content,
                         entry.content_hash, aliases, embedding.model, embedding_json, provenance);
  if (!upsert) return db_error(std::move(upsert.error()));
  if (auto r = upsert->run(); !r) return db_error(std::move(r.error()));

  // The row id is asked for by instruction id because last_insert_rowid is not set when the upsert
  // took its update branch.
  auto select_row = prepared(db, kSelectRowId, entry.instruction_id);
  if (!select_row) return db_error(std::move(select_row.error()));
  auto row = select_row->step();
  if (!row) return db_error(std::move(row.error()));
  if (!*row) return db_error(tool_error_new("sqlite", "Query returned no rows"));
  const std::int64_t row_id = select_row->column_int64(0);

  // For a new record this deletes nothing, so new and changed records take the same path.
  auto remove = prepared(db, kDeleteFts, row_id);
  if (!remove) return db_error(std::move(remove.error()));
  if (auto r = remove->run(); !r) return db_error(std::move(r.error()));
  auto insert = prepared(db, kInsertFts, row_id, entry.instruction_id, entry.name, aliases, entry.content);
  if (!insert) return db_error(std::move(insert.error()));
  if (auto r = insert->run(); !r) return db_error(std::move(r.error()));
  // Must follow the upsert, whose triggers have just removed any copy under this row id. Without
  // both a model and a vector the record is left with no copy.
  if (embedding.model && embedding.vector) {
    ZORVIK_TRY(write_embedding_vector(db, row_id, *embedding.model, entry.content_hash, *embedding.vector));
  }
  return true;
}

}  // namespace

Result<void> write_embedding_vector(sqlite::Database& db, std::int64_t row_id, std::string_view model,
                                    std::string_view content_hash, std::span<const float> vector) {
  // The text form has no value for a non-finite number, so neither has the copy: such a
  // vector ranks nowhere, whichever form is read.
  if (vector.empty() || !std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); })) {
    return {};
  }
  // The length is stored beside the vector so that a reader can get a cosine from the dot product
  // without walking the vector again. For 3 and 4 the squares add up to 25 and the norm is 5.
  // Summing in double keeps rounding small over thousands of terms.
  double squares = 0;
  for (float v : vector) squares += static_cast<double>(v) * static_cast<double>(v);
  // Binds the first four values; the vector is the fifth and is bound as a blob below.
  auto insert = prepared(db, kInsertVector, row_id, model, content_hash, std::sqrt(squares));
  if (!insert) return db_error(std::move(insert.error()));
  // The floats go in as their raw bytes in the machine's own order, four to a number, which is the
  // form embedding_dot loads.
  if (auto r = insert->bind_blob(5, std::as_bytes(vector)); !r) return db_error(std::move(r.error()));
  if (auto r = insert->run(); !r) return db_error(std::move(r.error()));
  return {};
}

// Returns the plain dot product and leaves division by the norms to the caller. The length is
// taken from the query alone, so the caller must make sure that stored holds at least four bytes
// for each query number. An empty query gives 0.
float embedding_dot(std::span<const float> query, std::span<const std::byte> stored) {
  // Four independent sums of four lanes each stay in vector registers rather than waiting on
  // one running total; the stored bytes carry no alignment, hence the loads through memcpy.
  using Lane = float __attribute__((vector_size(16)));
  // Sixteen bytes of four-byte floats, so four numbers to a lane.
  constexpr std::size_t kWidth = sizeof(Lane) / sizeof(float);
  constexpr std::size_t kLaneBytes = sizeof(Lane);
  const std::size_t n = query.size();
  const auto* q = reinterpret_cast<const std::byte*>(query.data());
  const std::byte* s = stored.data();
  auto load = [](const std::byte* p) {
    Lane v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  Lane s0 = {}, s1 = {}, s2 = {}, s3 = {};
  std::size_t i = 0;
  // Each pass takes 16 numbers, or 64 bytes from each side. With 18 numbers there is one pass, i
  // stops at 16, and the last loop adds the remaining two.
  for (; i + 4 * kWidth <= n; i += 4 * kWidth) {
    const std::size_t at = i * sizeof(float);
    s0 += load(q + at) * load(s + at);
    s1 += load(q + at + kLaneBytes) * load(s + at + kLaneBytes);
    s2 += load(q + at + 2 * kLaneBytes) * load(s + at + 2 * kLaneBytes);
    s3 += load(q + at + 3 * kLaneBytes) * load(s + at + 3 * kLaneBytes);
  }
  // The partial sums are joined in pairs. Float addition depends on order, so the result can
  // differ in its last digits from a simple running sum; tests should allow for that.
  const Lane total = (s0 + s1) + (s2 + s3);
  float sum = (total[0] + total[1]) + (total[2] + total[3]);
  // Takes what is left after the last full pass, at most 15 numbers; for a query shorter than 16
  // it does all the work.
  for (; i < n; ++i) {
    float value = 0;
    std::memcpy(&value, s + i * sizeof(float), sizeof value);
    sum += query[i] * value;
  }
  return sum;
}

// Returns true when the record was written and false when the stored row was already current. It
// opens a transaction itself, so it can't be called inside another one on the same connection.
Result<bool> upsert_instruction_record(sqlite::Database& db, const InstructionEntry& entry,
                                       const InstructionEmbedding& embedding) {
  // Takes the write lock before the check, so the row can't change between being judged and being
  // written.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return db_error(std::move(tx.error()));
  auto stored = db.prepare(kSelectStored);
  if (!stored) return db_error(std::move(stored.error()));
  auto written = write_instruction_record(db, *stored, entry, embedding);
  // Leaves without a commit, so the transaction is rolled back as it goes out of scope: nothing to
  // undo for a current row, and a half-written record undone after an error.
  if (!written || !*written) return written;
  if (auto r = tx->commit(); !r) return db_error(std::move(r.error()));
  return true;
}

namespace {

// Needs the caller's transaction, since it commits nothing. Entries are written without
// embeddings: an unchanged record keeps the one it has, a changed one loses it and is found later
// by the need check. The count covers only rows that were written.
Result<std::size_t> write_instruction_records(sqlite::Database& db, const std::vector<InstructionEntry>& entries) {
  auto stored = db.prepare(kSelectStored);
  if (!stored) return db_error(std::move(stored.error()));
  std::size_t written = 0;
  for (const InstructionEntry& entry : entries) {
    auto r = ZORVIK_TRY(write_instruction_record(db, *stored, entry, InstructionEmbedding{}));
    if (r) ++written;
  }
  return written;
}

}  // namespace

Result<KeptSkillFiles> read_kept_skill_files(const sqlite::Database& db) {
  auto rows = db.prepare(
      "SELECT path, stamp, marker_stamp, content, content_hash, base_content_hash, base_version "
      "FROM instruction_skill_files");
  if (!rows) return db_error(std::move(rows.error()));
  KeptSkillFiles kept;
  for (;;) {
    auto row = rows->step();
    if (!row) return db_error(std::move(row.error()));
    if (!*row) break;
    // The text views belong to the statement and end with its next step, hence the copies into
    // strings. The marker stamp and the two base columns may be null and stay optional, so absent
    // is kept apart from empty.
    kept.insert_or_assign(std::string(rows->column_text_view(0)),
                          KeptSkillFile{.stamp = std::string(rows->column_text_view(1)),
                                        .marker_stamp = rows->column_text(2),
                                        .content = std::string(rows->column_text_view(3)),
                                        .content_hash = std::string(rows->column_text_view(4)),
                                        .base_content_hash = rows->column_text(5),
                                        .base_version = rows->column_text(6)});
  }
  return kept;
}

// Saves records, skill files and registry image in one transaction, so another process sees all of
// it or none. An early return at any point rolls the whole save back, and the returned count is of
// records written, not of skill files.
Result<std::size_t> save_instruction_registry(sqlite::Database& db, const RegistrySave& save) {
  // The records' bytes before the write lock is taken, so that a concurrent open waits less.
  const std::string bytes = instruction_records_bytes(save.records);
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return db_error(std::move(tx.error()));
  auto written = ZORVIK_TRY(write_instruction_records(db, save.records));
  for (const auto& [path, file] : save.fresh) {
    auto write = prepared(db, kKeepSkillFile, path, file.stamp, file.marker_stamp, file.content, file.content_hash,
                          file.base_content_hash, file.base_version);
    if (!write) return db_error(std::move(write.error()));
    if (auto r = write->run(); !r) return db_error(std::move(r.error()));
  }
  // Runs after the fresh files, so a path present in both lists ends up removed. Forgetting an
  // unknown path does nothing.
  for (const std::string& path : save.gone) {
    auto forget = prepared(db, "DELETE FROM instruction_skill_files WHERE path = ?1", path);
    if (!forget) return db_error(std::move(forget.error()));
    if (auto r = forget->run(); !r) return db_error(std::move(r.error()));
  }
  // After the records: writing them cleared the stored digest, which this sets again.
  auto state = prepared(db, kSaveRegistryState, save.inputs);
  if (!state) return db_error(std::move(state.error()));
  if (auto r = state->bind_blob(2, std::as_bytes(std::span(bytes.data(), bytes.size()))); !r) {
    return db_error(std::move(r.error()));
  }
  // The statement compares with IS NOT, which treats null as an ordinary value: a digest cleared
  // by a trigger counts as different and is set again. A plain inequality would yield null there
  // and skip the write.
  if (auto r = state->run(); !r) return db_error(std::move(r.error()));
  if (auto r = tx->commit(); !r) return db_error(std::move(r.error()));
  return written;
}

// Returns the saved records only if they were stored under the same digest. An empty optional
// means there is no saved state or it belongs to other inputs; a digest cleared to null matches
// nothing either, since = is never true for null. The caller must then build the registry anew.
Result<std::optional<std::vector<InstructionRecord>>> saved_registry_records(const sqlite::Database& db,
                                                                             std::string_view inputs) {
  auto row = prepared(db, "SELECT records FROM instruction_registry_state WHERE slot = 1 AND inputs = ?1", inputs);
  if (!row) return db_error(std::move(row.error()));
  auto found = row->step();
  if (!found) return db_error(std::move(found.error()));
  if (!*found) return std::optional<std::vector<InstructionRecord>>();
  const std::span<const std::byte> bytes = row->column_blob_view(0);
  // The byte view points into the statement's current row, so it is decoded here while the
  // statement is still alive.
  return instruction_records_from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zorvik::context
