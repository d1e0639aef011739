/*
 * Wraps SQLite connections, compiled statements and transactions in owners that turn result codes
 * into `Result` errors. A statement is prepared, bound, stepped and read; when it goes away it is
 * finalized or put back in its connection's cache. Connection and cached statements share that
 * cache, so either may go first. Transactions run their control statements through the same cache
 * and point at the `Database` object, which must stay in place until they end. Nothing here locks
 * the cache, so threads sharing a connection need their own ordering.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <unordered_map>

namespace zorvik::sqlite {

namespace {
Error sqlite_error(std::string message) { return Error{"sqlite", std::move(message)}; }

// Without a handle only the code's general text is available. With one, the text is that of the
// connection's latest call, so read it before calling SQLite again.
Error error_of(sqlite3* db, int rc) { return sqlite_error(db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db)); }
}  // namespace

// The statements a connection keeps between uses, by their SQL text. `open` goes false when the
// connection closes; statements still out are then finalized when they are released.
struct StatementCache {
  // Limits idle statements only: one in use has been taken out of `kept` and does not count.
  static constexpr std::size_t kMaxKept = 48;
  bool open = true;
  std::unordered_map<std::string, sqlite3_stmt*> kept;
};

Result<Database> Database::open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied first,
    // because closing frees it.
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    // Statements still out share this same cache object, so they return to the connection's new
    // owner.
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (cache_) {
    for (auto& [sql, stmt] : cache_->kept) sqlite3_finalize(stmt);
    cache_->kept.clear();
    // Statements still out hold the cache too; seeing false, they finalize themselves instead of
    // returning to a map nobody will empty.
    cache_->open = false;
    cache_.reset();
  }
  // close_v2 defers the close until outstanding statements are finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Database::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Database::execute_script(const char* fixed_sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, fixed_sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  // Text holding only white space or comments compiles without error to no statement.
  if (stmt == nullptr) return fail(sqlite_error("empty statement"));
  return Statement(stmt, db_);
}

Result<Statement> Database::prepare_cached(std::string_view sql) const {
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  std::string key(sql);
  if (auto it = cache_->kept.find(key); it != cache_->kept.end()) {
    Statement stmt(it->second, db_);
    // Taking the entry out gives the statement one owner. A second request for the same text
    // meanwhile misses the map and compiles its own.
    cache_->kept.erase(it);
    stmt.cache_ = cache_;
    stmt.cache_key_ = std::move(key);
    return stmt;
  }
  auto stmt = ZORVIK_TRY(prepare(sql));
  stmt.cache_ = cache_;
  stmt.cache_key_ = std::move(key);
  return stmt;
}

Error Database::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    cache_key_ = std::move(other.cache_key_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  // Kept only while the connection is open, there is room and the text is not already there. If
  // two statements with the same text are out, the first released is kept and the second
  // finalized; with 48 kept, a further one is finalized as well.
  if (stmt_ != nullptr && cache_ && cache_->open && cache_->kept.size() < StatementCache::kMaxKept &&
      !cache_->kept.contains(cache_key_)) {
    // A reset statement holds no lock and no read transaction.
    sqlite3_reset(stmt_);
    // A reset alone leaves the old values bound, and the next user would run with them.
    sqlite3_clear_bindings(stmt_);
    cache_->kept.emplace(std::move(cache_key_), stmt_);
  } else {
    // Also reached by moved-from statements, whose null pointer SQLite accepts as a no-op.
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = ZORVIK_TRY(step());
    if (!more) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats the error of the last step, which `step` already
  // returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement::ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<std::string> Statement::column_text(int column) const {
  // Tested first because the view is empty for both NULL and empty text.
  if (column_is_null(column)) return std::nullopt;
  return std::string(column_text_view(column));
}

std::span<const std::byte> Statement::column_blob_view(int column) const {
  const auto* bytes = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::column_text_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The length is asked after the text call, so it counts the bytes of the converted UTF-8 form.
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

namespace {
// Transaction control runs on every write; its statements are kept with the connection.
Result<void> run_kept(const Database& db, std::string_view sql) {
  auto stmt = ZORVIK_TRY(db.prepare_cached(sql));
  // The result is made before `stmt` is destroyed, which then resets it and returns it to the
  // cache.
  return stmt.run();
}
}  // namespace

Result<Transaction> Transaction::begin(Database& db) {
  ZORVIK_TRY(run_kept(db, "BEGIN DEFERRED"));
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
  ZORVIK_TRY(run_kept(db, "BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A destructor cannot report failure, and SQLite may already have rolled back by itself after an
  // error.
  if (db_ != nullptr) (void)run_kept(*db_, "ROLLBACK");
}

Result<void> Transaction::commit() {
  // A successful commit clears `db_`, so a second one fails here and the destructor does nothing.
  if (db_ == nullptr) return fail(sqlite_error("transaction already ended"));
  auto r = run_kept(*db_, "COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace zorvik::sqlite
