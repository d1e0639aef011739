// The tool ledger's database file: where it lies, how a connection to it is opened, its
// tables and their migration, and the size cap. Every ledger operation starts here; the
// broker opens the ledger for every tool call, material execution and channel reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sqlite.h"

namespace zorvik::ledger {

// The handle: a path and the ledger's limits. It holds no connection, so any thread may use
// it; each operation opens its own connection and closes it at its end.
struct LocalToolLedger {
  std::filesystem::path path;
  std::uint64_t max_bytes = 67108864;              // the file never grows past 64 MiB
  std::uint64_t terminal_reserve_bytes = 8388608;  // the last 8 MiB only terminal receipts may use
  std::uint64_t retention_ms = 2592000000;         // finished executions are pruned after 30 days
  std::uint32_t global_unresolved_limit = 256;     // executions without terminal receipt, whole ledger
  std::uint32_t authority_unresolved_limit = 32;   // the same, per admission authority
};

inline constexpr int kLedgerSchemaVersion = 1;
inline constexpr int kLedgerBusyTimeoutMs = 5000;

// `~/.zorvik-studio/local-tool-broker/v1/ledger.sqlite3`: creates the folders, then creates or
// migrates the tables in one transaction. "ledger_unavailable" (no home folder, a symbolic
// link at the ledger's folders or file, any SQLite failure), "ledger_schema_newer" for a
// database of a later version (left untouched), or a migration step's refusal.
Result<LocalToolLedger> open_local_tool_ledger();

// A linked entry is refused ("ledger path must not be a symbolic link"); a missing one passes.
Result<void> check_ledger_path(const std::filesystem::path& path);

// Which file a path names: the device and inode of its entry.
struct LedgerFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const LedgerFileIdentity&) const = default;
};
// The same check, with the file it found; none when the path names nothing yet.
Result<std::optional<LedgerFileIdentity>> examine_ledger_path(const std::filesystem::path& path);

// The connection of one operation: checked path, busy timeout of 5000 ms, foreign keys on,
// write-ahead log with every commit synced (see the .cpp), temporary tables in memory. Its
// commits leave the log's checkpoint to a thread of the file's own (see the .cpp), so that a
// call does not pay for folding what earlier calls wrote into the file.
// Released, it is kept for a later operation of this process (a few per file) unless it is
// still inside a transaction; SQLite keeps a kept connection's page cache valid as long as
// no other connection wrote, so a call that follows another reads little. A connection is
// used by one operation at a time, on one thread.
// What the capacity check of a write learns of its connection and keeps with it for the next:
// the file's page size, which stays as it is once the file is in the write-ahead log (every
// connection puts it there before its first write), and the page cap set on this connection
// (a setting of the connection, not of the file). Zero until learned or set.
struct LedgerPageFacts {
  std::uint64_t page_size = 0;
  std::uint64_t cap_pages = 0;
};

class LedgerConnection {
 public:
  LedgerConnection(LedgerConnection&&) noexcept = default;
  LedgerConnection& operator=(LedgerConnection&&) noexcept = default;
  ~LedgerConnection();
  sqlite::Database& db() { return db_; }
  // Closes the connection now instead of keeping it for a later operation.
  void discard() { sqlite::Database closed = std::move(db_); }
  const std::string& path() const { return path_; }
  // The file the connection was opened on, as the path named it then.
  const std::optional<LedgerFileIdentity>& file() const { return file_; }
  LedgerPageFacts& page_facts() { return page_facts_; }

  // Only the ledger's own opening makes one.
  LedgerConnection(std::string path, std::optional<LedgerFileIdentity> file, sqlite::Database db,
                   LedgerPageFacts page_facts = {})
      : path_(std::move(path)), file_(file), db_(std::move(db)), page_facts_(page_facts) {}

 private:
  std::string path_;
  std::optional<LedgerFileIdentity> file_;
  sqlite::Database db_;
  LedgerPageFacts page_facts_;
};
Result<LedgerConnection> open_ledger_connection(const std::filesystem::path& path);

// Ends every ledger file's checkpointer thread and waits for it; a checkpoint under way finishes
// first. Called at shutdown. Later commits fold the log into the file themselves once it has
// grown (as SQLite's automatic checkpoint would), so the log stays bounded.
void stop_ledger_checkpointers();

// {"ledger_unavailable", SQLite's text}.
Error ledger_sql_error(const Error& error);

// Inside a writing transaction, before anything is inserted: refuses a write of about
// `write_bytes` that would grow the file past `max_bytes`, or (unless it is a terminal
// receipt) into the room kept for terminal receipts. Also makes SQLite itself refuse to grow
// the file past the cap.
Result<void> check_ledger_capacity(LedgerConnection& connection, std::uint64_t write_bytes, bool terminal,
                                   std::uint64_t max_bytes, std::uint64_t terminal_reserve_bytes);

// Milliseconds go into SQLite's signed 64-bit integers; larger ones are refused
// ("ledger_invalid_record", "timestamp exceeds SQLite range").
Result<std::int64_t> sqlite_timestamp(std::uint64_t ms);

}  // namespace zorvik::ledger
