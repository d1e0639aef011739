#include "core/ledger/ledger_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/paths.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_sql.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::ledger {

namespace {

// Write-ahead log with synchronous FULL: every COMMIT syncs the log before it returns, so a
// receipt the caller was told is stored survives a power cut. (NORMAL would sync only at
// checkpoints: still consistent after a power cut, but the last commits could be lost.)
// The automatic checkpoint is off: the log is folded into the file by the file's checkpointer,
// on a thread and connection of its own (see below), not inside the commit of a call. After a
// checkpoint has folded in the whole log, the next writer starts the log again from its start,
// over the blocks the file already has: it is cut back only past 24 MiB, above the bound the
// commits keep (cutting back at each start again would make that commit free the blocks and
// the next ones allocate and sync them anew).
// The page cache is kept small (2 MiB): the file's pages are read through the mapping, so the
// cache holds little more than the pages a transaction writes and the log's hot pages. A large
// one costs at commits: when an index page splits, SQLite parks a page under a number far past
// the file's end for a moment, and the next commit's trim of pages past the end then walks the
// whole cache, 4,000 pages at 16 MiB; on a ledger whose indexes are large enough to split often
// that walk was a seventh of a call's processor time.
// The mapping covers the whole file, up to 1 GiB. SQLite maps only as much as the file holds and
// grows the mapping with it, so a bound above the file costs address space alone, and the pages
// it maps are the system's cache of the file, shared by every connection, clean (SQLite writes
// through write calls, never through the mapping) and given back under memory pressure; the
// memory of the process's own is the page cache above, per connection. A file past the cap (one
// an older build or a lifted cap let grow: pruning frees pages but never shrinks the file) would
// otherwise be read past its first 64 MiB by a read call for every page, which a full ledger's
// calls pay some twenty times each.
constexpr const char* kConnectionPragmas =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -2048;"
    "PRAGMA mmap_size = 1073741824;"
    "PRAGMA wal_autocheckpoint = 0;"
    "PRAGMA journal_size_limit = 25165824;";

// The tables of schema version 1, in their newest form; older ledgers gain the later columns
// below. `execution_processes` names the process that reserved each unresolved execution, so
// that a later start can close what a process that ended left open (see abandoned_executions.h).
constexpr const char* kTableScript = R"sql(
CREATE TABLE IF NOT EXISTS executions (
  execution_id TEXT PRIMARY KEY,
  invocation_sha256 TEXT NOT NULL,
  intent_event_id TEXT NOT NULL UNIQUE,
  terminal_event_id TEXT UNIQUE,
  authority_sha256 TEXT,
  admission_authority_sha256 TEXT,
  tool_name TEXT,
  governance_class TEXT,
  created_at_ms INTEGER,
  terminal_outcome TEXT,
  terminal_at_ms INTEGER,
  legacy_identity INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS claims (
  kind TEXT NOT NULL,
  claim_sha256 TEXT NOT NULL,
  execution_id TEXT NOT NULL,
  invocation_sha256 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  retain_until_ms INTEGER NOT NULL,
  budget_sha256 TEXT,
  budget_limit INTEGER,
  PRIMARY KEY (kind, claim_sha256),
  FOREIGN KEY (execution_id) REFERENCES executions(execution_id)
);
CREATE TABLE IF NOT EXISTS audit_events (
  event_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL,
  outcome TEXT NOT NULL,
  occurred_at_ms INTEGER NOT NULL,
  record_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ledger_meta (
  key TEXT PRIMARY KEY,
  value_integer INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS execution_processes (
  execution_id TEXT PRIMARY KEY,
  process_tag TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_events_execution_idx ON audit_events(execution_id, occurred_at_ms);
)sql";

// claims_execution_idx finds an execution's claims: pruning deletes them by execution, and with
// foreign keys on, each deleted execution row is checked for claims that still name it; without
// the index both read the whole claims table, once per pruned execution for the second.
// A ledger from before it gains it here, built from the rows it holds.
// executions_unreconciled_idx holds only the rows that lack what the reservation's limits read
// (its condition is kMissingEnforcement's, below): none once a ledger is upgraded, so the
// upgrade's selection and check of such rows read an empty index instead of every execution.
constexpr const char* kIndexScript = R"sql(
CREATE INDEX IF NOT EXISTS executions_rate_idx ON executions(admission_authority_sha256, tool_name, created_at_ms);
CREATE INDEX IF NOT EXISTS executions_retention_idx ON executions(terminal_outcome, terminal_at_ms);
CREATE INDEX IF NOT EXISTS executions_unresolved_idx ON executions(admission_authority_sha256, tool_name)
  WHERE terminal_event_id IS NULL;
CREATE INDEX IF NOT EXISTS claims_budget_idx ON claims(kind, budget_sha256);
CREATE INDEX IF NOT EXISTS executions_open_idx ON executions(admission_authority_sha256, tool_name)
  WHERE terminal_event_id IS NULL OR terminal_outcome = 'indeterminate';
CREATE INDEX IF NOT EXISTS executions_legacy_idx ON executions(tool_name) WHERE legacy_identity = 1;
CREATE INDEX IF NOT EXISTS audit_events_time_idx ON audit_events(occurred_at_ms);
CREATE INDEX IF NOT EXISTS claims_execution_idx ON claims(execution_id);
CREATE INDEX IF NOT EXISTS executions_unreconciled_idx ON executions(execution_id)
  WHERE authority_sha256 IS NULL OR admission_authority_sha256 IS NULL OR tool_name IS NULL
  OR governance_class IS NULL OR created_at_ms IS NULL
  OR (terminal_event_id IS NOT NULL AND (terminal_outcome IS NULL OR terminal_at_ms IS NULL));
)sql";

struct Column {
  const char* name;
  const char* type;
};

// Columns added after the first layout, in the order they are added.
constexpr std::array<Column, 8> kLaterExecutionColumns = {{
    {"authority_sha256", "TEXT"},
    {"admission_authority_sha256", "TEXT"},
    {"tool_name", "TEXT"},
    {"governance_class", "TEXT"},
    {"created_at_ms", "INTEGER"},
    {"terminal_outcome", "TEXT"},
    {"terminal_at_ms", "INTEGER"},
    {"legacy_identity", "INTEGER NOT NULL DEFAULT 0"},
}};
constexpr std::array<Column, 2> kLaterClaimColumns = {{{"budget_sha256", "TEXT"}, {"budget_limit", "INTEGER"}}};

// The rows that lack what the reservation's limits read.
constexpr const char* kMissingEnforcement =
    "execution.authority_sha256 IS NULL OR execution.admission_authority_sha256 IS NULL"
    " OR execution.tool_name IS NULL OR execution.governance_class IS NULL OR execution.created_at_ms IS NULL"
    " OR (execution.terminal_event_id IS NOT NULL"
    " AND (execution.terminal_outcome IS NULL OR execution.terminal_at_ms IS NULL))";

Result<std::vector<std::string>> column_names(const sqlite::Database& db, const char* table) {
  auto stmt = db.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!stmt) return sql::failure(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql::failure(row.error());
    if (!*row) return names;
    names.emplace_back(stmt->column_text_view(1));
  }
}

// Adds each missing column of `columns`; only names of that fixed list are ever added. The
// table's columns are read once: the caller holds the write lock, so only the columns added
// here can change them meanwhile.
template <std::size_t N>
Result<void> add_missing_columns(sqlite::Database& db, const char* table, const std::array<Column, N>& columns) {
  auto names = ZORVIK_TRY(column_names(db, table));
  for (const Column& column : columns) {
    if (std::find(names.begin(), names.end(), std::string_view(column.name)) != names.end()) continue;
    const std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column.name + " " + column.type;
    if (auto r = db.execute_script(sql.c_str()); !r) return sql::failure(r.error());
    names.emplace_back(column.name);
  }
  return {};
}

// Whether any row still lacks them; only that there is one matters, not how many.
Result<bool> any_missing_enforcement(const sqlite::Database& db) {
  auto found = ZORVIK_TRY(sql::integer(
      db, std::string("SELECT EXISTS (SELECT 1 FROM executions AS execution WHERE ") + kMissingEnforcement + ")"));
  return found != 0;
}

// Older versions wrote execution rows without the columns the limits read: fill them from the
// stored intent and terminal records, and refuse to open while any row still lacks them.
Result<void> reconcile_legacy_executions(sqlite::Database& db) {
  struct Legacy {
    std::string execution_id;
    std::string intent_json;
    std::optional<std::string> terminal_json;
  };
  std::vector<Legacy> rows;
  {
    auto select = db.prepare(
        std::string(
            "SELECT execution.execution_id, intent.record_json, terminal.record_json FROM executions AS execution"
            " JOIN audit_events AS intent ON intent.event_id = execution.intent_event_id"
            " LEFT JOIN audit_events AS terminal ON terminal.event_id = execution.terminal_event_id"
            " WHERE ") +
        kMissingEnforcement);
    if (!select) return sql::failure(select.error());
    for (;;) {
      auto row = select->step();
      if (!row) return sql::failure(row.error());
      if (!*row) break;
      rows.push_back(
          {std::string(select->column_text_view(0)), std::string(select->column_text_view(1)), select->column_text(2)});
    }
  }
  for (const Legacy& legacy : rows) {
    auto intent = read_local_tool_audit_record(legacy.intent_json);
    if (!intent) return fail(tool_error_with_message("ledger_corrupt", intent.error().message));
    const bool legacy_identity = intent->admission_authority_sha256.empty();
    const std::string admission = legacy_identity ? intent->authority_sha256 : intent->admission_authority_sha256;
    std::optional<std::string> terminal_outcome;
    std::optional<std::int64_t> terminal_at;  // NULL without a terminal record
    if (legacy.terminal_json) {
      auto terminal = read_local_tool_audit_record(*legacy.terminal_json);
      if (!terminal) return fail(tool_error_with_message("ledger_corrupt", terminal.error().message));
      terminal_outcome = std::string(outcome_word(terminal->outcome));
      terminal_at = ZORVIK_TRY(sqlite_timestamp(terminal->occurred_at_ms));
    }
    auto created = ZORVIK_TRY(sqlite_timestamp(intent->occurred_at_ms));
    if (auto r =
            sql::run(db,
                     "UPDATE executions SET authority_sha256 = ?1, admission_authority_sha256 = ?2, tool_name = ?3,"
                     " governance_class = ?4, created_at_ms = ?5, terminal_outcome = ?6, terminal_at_ms = ?7,"
                     " legacy_identity = ?8 WHERE execution_id = ?9",
                     intent->authority_sha256, admission, intent->tool_name, intent->governance_class, created,
                     terminal_outcome, terminal_at, legacy_identity ? 1 : 0, legacy.execution_id);
        !r) {
      return r;
    }
  }
  if (ZORVIK_TRY(any_missing_enforcement(db))) {
    return fail(tool_error_new("ledger_migration_required", "legacy local tool rows are missing enforcement metadata"));
  }
  return {};
}

Result<std::int64_t> pragma_integer(const sqlite::Database& db, const char* pragma) { return sql::integer(db, pragma); }

Result<void> refuse_newer_version(std::int64_t version) {
  if (version > kLedgerSchemaVersion) {
    return fail(tool_error_new("ledger_schema_newer", "local tool ledger schema is newer than this app"));
  }
  return {};
}

Result<void> refuse_newer(const sqlite::Database& db) {
  return refuse_newer_version(ZORVIK_TRY(pragma_integer(db, "PRAGMA user_version")));
}

// Gives the schema cookie the upgraded file has, read before the commit so that it is this
// upgrade's and no other connection's.
Result<std::int64_t> migrate(sqlite::Database& db) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return sql::failure(tx.error());
  // Checked again under the write lock: another process may have changed it meanwhile.
  ZORVIK_TRY(refuse_newer(db));
  auto version = ZORVIK_TRY(pragma_integer(db, "PRAGMA user_version"));
  if (auto r = db.execute_script(kTableScript); !r) return sql::failure(r.error());
  ZORVIK_TRY(add_missing_columns(db, "executions", kLaterExecutionColumns));
  ZORVIK_TRY(add_missing_columns(db, "claims", kLaterClaimColumns));
  ZORVIK_TRY(reconcile_legacy_executions(db));
  if (auto r = db.execute_script(kIndexScript); !r) return sql::failure(r.error());
  // Written only when it differs, so that opening an up-to-date ledger writes nothing.
  if (version != kLedgerSchemaVersion) {
    if (auto r = db.execute_script("PRAGMA user_version = 1"); !r) return sql::failure(r.error());
  }
  const auto cookie = ZORVIK_TRY(pragma_integer(db, "PRAGMA schema_version"));
  if (auto r = tx->commit(); !r) return sql::failure(r.error());
  return cookie;
}

// Idle connections by path, each with the file it was opened on. At least one stays open once a
// file was used, which also keeps the log index mapped: were each operation's connection the
// file's only one, SQLite would rebuild that index from the whole log at every open. A kept
// connection is handed out only while the path still names its file: one of a file removed or
// replaced since is closed, never used on the file now there. (A process must not fork and use
// the ledger in the child without executing a new program first, as with any SQLite file.)
constexpr std::size_t kIdleConnectionsPerFile = 4;

struct IdleLedgerConnection {
  LedgerFileIdentity file;
  sqlite::Database db;
  LedgerPageFacts page_facts;
};

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<IdleLedgerConnection>>& idle_connections() {
  static std::map<std::string, std::vector<IdleLedgerConnection>> pool;
  return pool;
}

std::optional<IdleLedgerConnection> take_idle(const std::string& path, const std::optional<LedgerFileIdentity>& file) {
  std::vector<IdleLedgerConnection> stale;  // closed after the lock is let go
  std::optional<IdleLedgerConnection> found;
  {
    std::lock_guard lock(pool_mutex());
    auto it = idle_connections().find(path);
    if (it == idle_connections().end()) return std::nullopt;
    auto& idle = it->second;
    for (auto entry = idle.begin(); entry != idle.end();) {
      if (file && entry->file == *file) {
        ++entry;
        continue;
      }
      stale.push_back(std::move(*entry));
      entry = idle.erase(entry);
    }
    if (!idle.empty()) {
      found = std::move(idle.back());
      idle.pop_back();
    }
  }
  return found;
}

// The ledger files this process has brought up to date, each with its schema as it stood then
// (SQLite's schema cookie, which every change of a table, column or index moves on). While the
// path names the same file with the same schema, the tables, columns and indexes of the upgrade
// are in place, and an opening checks only what can change without a schema change: the schema
// version and rows that lack the reservation's columns.
struct CurrentLedger {
  LedgerFileIdentity file;
  std::int64_t schema_cookie = 0;
};
std::mutex& current_ledgers_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CurrentLedger>& current_ledgers() {
  static std::map<std::string, CurrentLedger> known;
  return known;
}

}  // namespace

Error ledger_sql_error(const Error& error) { return tool_error_with_message("ledger_unavailable", error.message); }

Result<std::int64_t> sqlite_timestamp(std::uint64_t ms) {
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(tool_error_new("ledger_invalid_record", "timestamp exceeds SQLite range"));
  }
  return static_cast<std::int64_t>(ms);
}

Result<void> check_ledger_path(const std::filesystem::path& path) {
  ZORVIK_TRY(examine_ledger_path(path));
  return {};
}

Result<std::optional<LedgerFileIdentity>> examine_ledger_path(const std::filesystem::path& path) {
  auto facts = platform::describe_path(path, false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return std::optional<LedgerFileIdentity>();
    return fail(tool_error_with_message("ledger_unavailable", platform::io_error_text(facts.error())));
  }
  if (facts->kind == platform::DescriptorFacts::Kind::symlink) {
    return fail(tool_error_new("ledger_unavailable", "ledger path must not be a symbolic link"));
  }
  return std::optional<LedgerFileIdentity>(LedgerFileIdentity{facts->device, facts->inode});
}

namespace {

constexpr int kLedgerChunkBytes = 1 << 20;

// The connection before its pragmas: path checked, busy timeout, no checkpoint at close, the
// file's growth in chunks.
Result<sqlite::Database> connect(const std::filesystem::path& path) {
  ZORVIK_TRY(check_ledger_path(path));
  // SQLite would create the file readable by everyone; its log files take the file's mode.
  if (auto ready = platform::prepare_private_file(path); !ready)
    return fail(tool_error_with_message("ledger_unavailable", platform::io_error_text(ready.error())));
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!db) return sql::failure(db.error());
  if (auto r = db->set_busy_timeout(kLedgerBusyTimeoutMs); !r) return sql::failure(r.error());
  // Every operation opens and closes its own connection; a checkpoint at each close would cost
  // two more syncs per operation. The log is folded into the file by the automatic
  // checkpoint of a commit once it has grown, and read back from the log until then.
  if (const int rc = sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK) {
    return sql::failure(db->last_error());
  }
  // The file grows by whole MiB. A checkpoint that copies pages past the file's end sets the
  // file's size twice (to what it needs, then to the pages it holds), and each change of size
  // of a large file costs the system a walk of its cached pages, on the call's path when the
  // commit folds the log's last frames in itself: a ledger that grows (one not yet pruned)
  // paid that at every such checkpoint. In chunks, both land on the size the file already has
  // until a chunk is used up. The pages in use are what the cap counts, and the cap is a whole
  // number of chunks, so the file stays within it.
  int chunk_bytes = kLedgerChunkBytes;
  if (const int rc = sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk_bytes);
      rc != SQLITE_OK) {
    return sql::failure(db->last_error());
  }
  return std::move(*db);
}

// Two processes opening a new ledger at once: the switch to the write-ahead log can be answered
// "database is locked" at once, without the busy timeout's wait, while the other process sets up
// the same file. The pragmas are tried again within that timeout; each leaves the same state.
Result<void> configure(sqlite::Database& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLedgerBusyTimeoutMs);
  for (;;) {
    auto r = db.execute_script(kConnectionPragmas);
    if (r) return {};
    if ((sqlite3_errcode(db.handle()) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return sql::failure(r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

namespace {

// ---- the checkpointer: the log folded into the file off the calls' path ----
//
// Each commit of a writer's connection reports the frames its log holds (SQLite's log hook).
// From kCheckpointWakeFrames on, commits wake the file's checkpointer, a named thread with a
// connection of its own that runs passive checkpoints: they copy what no reader still needs
// into the file and never wait for a writer nor hold one up. A crash between a commit and the
// checkpoint loses nothing, since every commit has synced the log before it returned; the next
// opening reads the log back.
// The log starts again from its beginning only when a writer begins its transaction while all
// of the log is folded in. The checkpointer cannot make that moment: a pass folds in what had
// been committed when it began, and with calls back to back the next call's transaction has
// begun by the time it ends. So the commit that finds the checkpointer's last pass within
// kOwnFoldFrames of the log's end folds in that little itself (the frames of a commit or two),
// and its call's next transaction starts the log again. Were it left to grow, the commit that
// reached kLogBoundFrames would fold in what the passes had not (hundreds of frames) on its
// call's path; that bound stays for a checkpointer held up or a reader keeping the log from
// starting again. Once the checkpointer is stopped (at shutdown) commits fold the log in
// themselves from kCheckpointWakeFrames on, as the automatic checkpoint did.
// The waking mark is also the size the log's file settles at, since the log starts again soon
// after it. Until the file first reaches it, each commit appends to it, and its flush then also
// writes out the file's new size and blocks, some two and a half times the flush of a commit that
// overwrites the file in place: a new ledger's first calls pay that, for as long as the log takes
// to first reach the mark (some 26 tool calls at about 38 frames a call, against 52 at a mark of
// 2,000 frames). It is not lower, since each round ends with the commit that folds the last
// frames in itself, on its call's path, and the checkpointer's passes fold in each page as often
// as the log goes round.
constexpr int kCheckpointWakeFrames = 1000;  // some 4 MiB
constexpr int kLogBoundFrames = 4000;        // some 16 MiB
constexpr int kOwnFoldFrames = 64;

class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}

  bool start() {
    std::lock_guard lock(mutex_);
    if (thread_ || stopped_) return running_;
    thread_ = platform::start_named_thread("ledger-ckpt", [this](std::stop_token stop) { run(stop); });
    running_ = thread_.has_value();
    return running_;
  }
  // Called inside a commit past the waking mark: no I/O, one short lock. Asks for a pass unless
  // one is asked for or under way: after it, the next commit sees what it left. False when no
  // thread would pick it up.
  bool wake() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      if (wanted_ || passing_.load(std::memory_order_relaxed)) return true;
      wanted_ = true;
    }
    wanted_changed_.notify_one();
    return true;
  }
  // Whether no pass is under way and the last one left at most kOwnFoldFrames of a log of
  // `log_frames` to fold in.
  bool leaves_little(int log_frames) const {
    if (passing_.load(std::memory_order_acquire)) return false;
    const int folded = folded_.load(std::memory_order_relaxed);
    return folded > 0 && folded <= log_frames && log_frames - folded <= kOwnFoldFrames;
  }
  // Called by commits below the waking mark: the log has started again, and what the last pass
  // folded in counts no more.
  void log_started_again() {
    if (folded_.load(std::memory_order_relaxed) != 0) folded_.store(0, std::memory_order_relaxed);
  }
  // Ends the thread (a checkpoint under way finishes first) and waits for it; not started again.
  void stop() {
    std::optional<std::jthread> thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      running_ = false;
      thread = std::move(thread_);
      thread_.reset();
    }
    if (thread) {
      thread->request_stop();
      thread->join();
    }
  }

 private:
  void run(std::stop_token stop) {
    std::optional<sqlite::Database> db;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!wanted_changed_.wait(lock, stop, [&] { return wanted_; })) return;
        wanted_ = false;
        passing_.store(true, std::memory_order_relaxed);
      }
      pass(db, stop);
      passing_.store(false, std::memory_order_release);
    }
  }

  // One passive pass on the checkpointer's own connection, made at the first.
  void pass(std::optional<sqlite::Database>& db, const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    if (!db) {
      auto opened = connect(path_);
      if (opened && configure(*opened)) db = std::move(*opened);
    }
    // Without a connection the commits' own bound still holds the log; the next wake retries.
    if (!db) return;
    // Passive: it never takes the writers' lock, so no call waits for it.
    int log_frames = 0;
    int folded = 0;
    if (sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &folded) != SQLITE_OK)
      return;
    // SQLite syncs the file after a pass only when no commit came meanwhile; with calls back to
    // back none does, and the pages the passes wrote waited for the sync of the checkpoint that
    // reaches the log's end, the one a commit runs itself, which then wrote them all out on its
    // call's path. Synced here, they leave that commit only its own few.
    if (folded > folded_.load(std::memory_order_relaxed)) sync_database_file(*db);
    folded_.store(folded, std::memory_order_relaxed);
  }

  // A failed sync leaves the pages to the one SQLite runs after the next checkpoint that
  // reaches the log's end.
  static void sync_database_file(sqlite::Database& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
      return;
    }
    (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable_any wanted_changed_;
  bool wanted_ = false;
  // The frames of the log the last pass found folded in; 0 before any and once the log has
  // started again.
  std::atomic<int> folded_{0};
  std::atomic<bool> passing_{false};  // a pass is under way
  bool running_ = false;
  bool stopped_ = false;
  std::optional<std::jthread> thread_;
};

// One checkpointer per file, made at the file's first writer connection. They are never freed
// (each connection's log hook points at its file's), only stopped.
struct Checkpointers {
  std::mutex mutex;
  std::map<std::string, Checkpointer*> by_path;
};
Checkpointers& checkpointers() {
  static auto* all = new Checkpointers;
  return *all;
}
// A process that ends through its static destructors stops the threads first.
struct CheckpointersAtExit {
  ~CheckpointersAtExit() { stop_ledger_checkpointers(); }
};

Checkpointer& checkpointer_of(const std::string& path) {
  static CheckpointersAtExit at_exit;
  Checkpointers& all = checkpointers();
  std::lock_guard lock(all.mutex);
  Checkpointer*& found = all.by_path[path];
  if (found == nullptr) {
    found = new Checkpointer(path);
    found->start();
  }
  return *found;
}

int after_commit(void* file_checkpointer, sqlite3* db, const char* name, int log_frames) {
  auto* checkpointer = static_cast<Checkpointer*>(file_checkpointer);
  if (log_frames < kCheckpointWakeFrames) {
    checkpointer->log_started_again();
    return SQLITE_OK;
  }
  if (log_frames < kLogBoundFrames && !checkpointer->leaves_little(log_frames) && checkpointer->wake())
    return SQLITE_OK;
  // The commit has already succeeded; a checkpoint that cannot run now (a pass of the
  // checkpointer under way) is tried at the next.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void stop_ledger_checkpointers() {
  std::vector<Checkpointer*> running;
  {
    Checkpointers& all = checkpointers();
    std::lock_guard lock(all.mutex);
    for (auto& [path, checkpointer] : all.by_path) running.push_back(checkpointer);
  }
  for (Checkpointer* checkpointer : running) checkpointer->stop();
}

namespace {

// After the pragmas, which would otherwise set SQLite's own hook again.
void fold_log_off_the_path(sqlite::Database& db, const std::string& path) {
  sqlite3_wal_hook(db.handle(), after_commit, &checkpointer_of(path));
}

}  // namespace

LedgerConnection::~LedgerConnection() {
  if (!db_.is_open()) return;
  // One left inside a transaction (a failed rollback) is closed, never handed on; so is one
  // whose file could not be named when it was opened.
  if (sqlite3_get_autocommit(db_.handle()) == 0 || !file_) return;
  std::lock_guard lock(pool_mutex());
  auto& idle = idle_connections()[path_];
  if (idle.size() < kIdleConnectionsPerFile) idle.push_back(IdleLedgerConnection{*file_, std::move(db_), page_facts_});
}

namespace {

// A kept connection of the file the path names now, else a new one. `before_pragmas` runs on a
// new connection before it is configured.
Result<LedgerConnection> connection_to(const std::filesystem::path& path,
                                       Result<void> (*before_pragmas)(const sqlite::Database&)) {
  // The path is checked for every operation, kept connection or not.
  const auto file = ZORVIK_TRY(examine_ledger_path(path));
  if (auto idle = take_idle(path.string(), file))
    return LedgerConnection(path.string(), file, std::move(idle->db), idle->page_facts);
  auto db = ZORVIK_TRY(connect(path));
  if (before_pragmas != nullptr) ZORVIK_TRY(before_pragmas(db));
  ZORVIK_TRY(configure(db));
  fold_log_off_the_path(db, path.string());
  // The file the connection opened (made just now, when there was none).
  auto opened = ZORVIK_TRY(examine_ledger_path(path));
  return LedgerConnection(path.string(), opened, std::move(db));
}

// A ledger this process brought up to date, unchanged in its schema since: true when its
// version and rows need nothing more; a newer version is refused as at the first opening.
Result<bool> still_current(const LedgerConnection& connection, sqlite::Database& db) {
  if (!connection.file()) return false;
  std::int64_t cookie = 0;
  {
    std::lock_guard lock(current_ledgers_mutex());
    auto it = current_ledgers().find(connection.path());
    if (it == current_ledgers().end() || it->second.file != *connection.file()) return false;
    cookie = it->second.schema_cookie;
  }
  // One read of one snapshot: each statement on its own would take and let go of the log's read
  // lock again, at every operation's opening.
  auto read = sqlite::Transaction::begin(db);
  if (!read) return sql::failure(read.error());
  if (ZORVIK_TRY(pragma_integer(db, "PRAGMA schema_version")) != cookie) return false;
  // SQLite compiles a pragma again at every run: the version is read once for both questions.
  const std::int64_t version = ZORVIK_TRY(pragma_integer(db, "PRAGMA user_version"));
  ZORVIK_TRY(refuse_newer_version(version));
  if (version != kLedgerSchemaVersion) return false;
  const bool missing = ZORVIK_TRY(any_missing_enforcement(db));
  if (auto r = read->commit(); !r) return sql::failure(r.error());
  return !missing;
}

void remember_current(const LedgerConnection& connection, std::int64_t schema_cookie) {
  std::lock_guard lock(current_ledgers_mutex());
  if (connection.file())
    current_ledgers()[connection.path()] = CurrentLedger{*connection.file(), schema_cookie};
  else
    current_ledgers().erase(connection.path());
}

}  // namespace

Result<LedgerConnection> open_ledger_connection(const std::filesystem::path& path) {
  return connection_to(path, nullptr);
}

Result<LocalToolLedger> open_local_tool_ledger() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new("ledger_unavailable", "HOME and USERPROFILE are unset"));
  const std::filesystem::path broker = *data / "local-tool-broker";
  const std::filesystem::path folder = broker / "v1";
  // The ledger's own folders must be real folders: a link could move the ledger somewhere
  // else, or let two installations share one.
  // Whether both are there (none is a link: that is refused).
  auto check_folders = [&]() -> Result<bool> {
    const auto outer = ZORVIK_TRY(examine_ledger_path(broker));
    const auto inner = ZORVIK_TRY(examine_ledger_path(folder));
    return outer.has_value() && inner.has_value();
  };
  // Folders found in place need no making, nor a second look after it.
  if (!ZORVIK_TRY(check_folders())) {
    if (auto made = platform::create_private_directories(folder); !made) {
      return fail(tool_error_with_message("ledger_unavailable", platform::io_error_text(made.error())));
    }
    ZORVIK_TRY(check_folders());
  }
  LocalToolLedger ledger;
  ledger.path = folder / "ledger.sqlite3";
  // A kept connection was set up on this file before; a new one is checked for a newer schema
  // before its pragmas, since switching the journal mode would already change such a file.
  LedgerConnection connection = ZORVIK_TRY(connection_to(ledger.path, refuse_newer));
  sqlite::Database& db = connection.db();
  // The upgrade runs on a file this process has not brought up to date (a new, replaced or
  // changed one), and again whenever a check of the kept state finds something to do.
  if (!ZORVIK_TRY(still_current(connection, db))) {
    const std::int64_t schema_cookie = ZORVIK_TRY(migrate(db));
    remember_current(connection, schema_cookie);
  }
  return ledger;
}

Result<void> check_ledger_capacity(LedgerConnection& connection, std::uint64_t write_bytes, bool terminal,
                                   std::uint64_t max_bytes, std::uint64_t terminal_reserve_bytes) {
  sqlite::Database& db = connection.db();
  LedgerPageFacts& facts = connection.page_facts();
  // SQLite compiles a pragma again at every run, even from the statement cache: what cannot
  // change under this connection is read or set once and kept with it.
  auto page_count_i = ZORVIK_TRY(pragma_integer(db, "PRAGMA page_count"));
  auto freelist_i = ZORVIK_TRY(pragma_integer(db, "PRAGMA freelist_count"));
  if (facts.page_size == 0) {
    auto page_size_i = ZORVIK_TRY(pragma_integer(db, "PRAGMA page_size"));
    facts.page_size = static_cast<std::uint64_t>(std::max<std::int64_t>(page_size_i, 1));
  }
  const auto page_count = static_cast<std::uint64_t>(std::max<std::int64_t>(page_count_i, 0));
  const auto freelist = static_cast<std::uint64_t>(std::max<std::int64_t>(freelist_i, 0));
  const std::uint64_t page_size = facts.page_size;

  const std::uint64_t cap_pages = std::max(max_bytes / page_size, page_count);
  // The cap is the same from one write to the next unless the file or the bound changed. SQLite
  // keeps what is set (it is never below the pages in use, which `cap_pages` covers) until it
  // is set again, and only this check sets it.
  if (facts.cap_pages != cap_pages) {
    facts.cap_pages = 0;  // unknown until the setting below succeeds
    const std::string set_cap = "PRAGMA max_page_count = " + std::to_string(cap_pages);
    if (auto r = db.execute_script(set_cap.c_str()); !r) return sql::failure(r.error());
    facts.cap_pages = cap_pages;
  }

  const std::uint64_t write_pages = write_bytes / page_size + (write_bytes % page_size != 0 ? 1 : 0);
  const std::uint64_t needed = sql::saturating_add(sql::saturating_mul(write_pages, 8), 2);
  const std::uint64_t grown = sql::saturating_add(page_count, needed > freelist ? needed - freelist : 0);
  const Error refusal = tool_error_new(terminal ? "ledger_terminal_capacity_exceeded" : "ledger_capacity_exceeded",
                                       "local tool audit write exceeds reserved capacity");
  if (sql::saturating_mul(grown, page_size) > max_bytes) return fail(refusal);
  if (!terminal) {
    const std::uint64_t live = sql::saturating_add(page_count > freelist ? page_count - freelist : 0, needed);
    const std::uint64_t usable = max_bytes > terminal_reserve_bytes ? max_bytes - terminal_reserve_bytes : 0;
    if (sql::saturating_mul(live, page_size) > usable) return fail(refusal);
  }
  return {};
}

}  // namespace zorvik::ledger
