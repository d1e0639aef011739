// Owning handles for SQLite connections and prepared statements, with bound parameters only.
// Every module that keeps a SQLite database (instruction store, ledger, vault, index) uses these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvik::sqlite {

// Failures are {"sqlite", SQLite's own text ("no such table: x", ...)}.

class Statement;
struct StatementCache;

class Database {
 public:
  // `flags` are SQLite's open flags (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, ...).
  static Result<Database> open(const std::filesystem::path& file, int flags);

  Database() = default;
  Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  Result<void> set_busy_timeout(int milliseconds);
  // Runs statements written into the program (schema, pragmas). Never pass text that came
  // from outside: values go through `prepare` and the bind calls.
  Result<void> execute_script(const char* fixed_sql);
  Result<Statement> prepare(std::string_view sql) const;
  // As `prepare`, for statements a connection runs again and again with new bindings: the
  // compiled statement is kept with the connection (a few dozen at most) and handed out again,
  // reset and unbound, when the same text is asked for once the earlier one is gone. Asked for
  // while it is still in use, the text gets a statement of its own.
  Result<Statement> prepare_cached(std::string_view sql) const;

  // The connection's most recent error.
  Error last_error() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE of this connection.
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Shared with the statements handed out from it, which may outlive a moved-from handle.
  mutable std::shared_ptr<StatementCache> cache_;
};

// A prepared statement. Parameters are numbered from 1, columns from 0, as in SQLite.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(other.stmt_), db_(other.db_), cache_(std::move(other.cache_)), cache_key_(std::move(other.cache_key_)) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  // The text is copied, so the caller's buffer may go away before the statement runs.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);
  // The bytes are copied, as with text.
  Result<void> bind_blob(int index, std::span<const std::byte> bytes);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Ready for another run with new bindings.
  void reset();

  enum class ColumnType { integer, real, text, blob, null };
  // The storage class of the column's value in the current row.
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // None for NULL; other types in SQLite's text form.
  std::optional<std::string> column_text(int column) const;
  // The text without a copy; valid until the next step, reset or column read of this column.
  std::string_view column_text_view(int column) const;
  // The bytes without a copy and with no alignment promised; valid as `column_text_view`.
  std::span<const std::byte> column_blob_view(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc);
  // Finalizes the statement, or gives it back to the connection's cache it came from.
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set when the statement came from `prepare_cached`
  std::string cache_key_;
};

// BEGIN (deferred) now; ROLLBACK when it goes away uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  // BEGIN IMMEDIATE: takes the write lock at once, so a writer reads what it will change
  // with no other writer in between (waits through the busy timeout, then fails).
  static Result<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace zorvik::sqlite
