// The ledger file: where it lies, its schema as the sqlite3 program sees it, migration of
// older ledgers with backfill, refusal of a newer schema and of linked folders, the checks again
// on a ledger replaced, changed or removed between two openings, and two processes opening a new
// ledger at the same moment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/crypto.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;

TEST_F(LedgerTest, SchemaAsSqliteSeesIt) {
  open_ledger();
  const auto db = ledger_path();
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode;"), "wal\n");
  // name|type|notnull|pk, in column order.
  EXPECT_EQ(sqlite3_cli(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('executions');"),
            "execution_id|TEXT|0|1\n"
            "invocation_sha256|TEXT|1|0\n"
            "intent_event_id|TEXT|1|0\n"
            "terminal_event_id|TEXT|0|0\n"
            "authority_sha256|TEXT|0|0\n"
            "admission_authority_sha256|TEXT|0|0\n"
            "tool_name|TEXT|0|0\n"
            "governance_class|TEXT|0|0\n"
            "created_at_ms|INTEGER|0|0\n"
            "terminal_outcome|TEXT|0|0\n"
            "terminal_at_ms|INTEGER|0|0\n"
            "legacy_identity|INTEGER|1|0\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('claims');"),
            "kind|TEXT|1|1\n"
            "claim_sha256|TEXT|1|2\n"
            "execution_id|TEXT|1|0\n"
            "invocation_sha256|TEXT|1|0\n"
            "created_at_ms|INTEGER|1|0\n"
            "retain_until_ms|INTEGER|1|0\n"
            "budget_sha256|TEXT|0|0\n"
            "budget_limit|INTEGER|0|0\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('claims');"),
            "executions|execution_id|execution_id\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('audit_events');"),
            "event_id|TEXT|0|1\n"
            "execution_id|TEXT|1|0\n"
            "outcome|TEXT|1|0\n"
            "occurred_at_ms|INTEGER|1|0\n"
            "record_json|TEXT|1|0\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('ledger_meta');"),
            "key|TEXT|0|1\n"
            "value_integer|INTEGER|1|0\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('execution_processes');"),
            "execution_id|TEXT|0|1\n"
            "process_tag|TEXT|1|0\n");
  // The named indexes with their columns; the unresolved, open and legacy ones are partial.
  EXPECT_EQ(
      sqlite3_cli(db,
                  "SELECT m.name, group_concat(i.name, ','), il.partial FROM sqlite_master AS m"
                  " JOIN pragma_index_info(m.name) AS i JOIN pragma_index_list(m.tbl_name) AS il ON il.name = m.name"
                  " WHERE m.type = 'index' AND m.sql IS NOT NULL GROUP BY m.name ORDER BY m.name;"),
      "audit_events_execution_idx|execution_id,occurred_at_ms|0\n"
      "audit_events_time_idx|occurred_at_ms|0\n"
      "claims_budget_idx|kind,budget_sha256|0\n"
      "claims_execution_idx|execution_id|0\n"
      "executions_legacy_idx|tool_name|1\n"
      "executions_open_idx|admission_authority_sha256,tool_name|1\n"
      "executions_rate_idx|admission_authority_sha256,tool_name,created_at_ms|0\n"
      "executions_retention_idx|terminal_outcome,terminal_at_ms|0\n"
      "executions_unreconciled_idx|execution_id|1\n"
      "executions_unresolved_idx|admission_authority_sha256,tool_name|1\n");
  EXPECT_NE(sqlite3_cli(db, "SELECT sql FROM sqlite_master WHERE name = 'executions_unresolved_idx';")
                .find("WHERE terminal_event_id IS NULL"),
            std::string::npos);
  // Every foreign key's column leads an index of its table: deleting a referenced row then looks
  // its references up instead of reading the whole table for each row deleted.
  EXPECT_EQ(sqlite3_cli(db,
                        "SELECT m.name, fk.\"from\" FROM sqlite_master AS m JOIN pragma_foreign_key_list(m.name) AS fk"
                        " WHERE m.type = 'table' AND NOT EXISTS (SELECT 1 FROM pragma_index_list(m.name) AS il"
                        " JOIN pragma_index_info(il.name) AS ii WHERE ii.seqno = 0 AND ii.name = fk.\"from\");"),
            "");
}

TEST_F(LedgerTest, HomeFallsBackToUserProfileAndFoldersAreCreated) {
  TempDir profile;
  ScopedEnv blank_home("HOME", "   ");
  ScopedEnv user_profile("USERPROFILE", profile.path().string());
  auto opened = open_local_tool_ledger();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->path, profile.path() / ".zorvik-studio" / "local-tool-broker" / "v1" / "ledger.sqlite3");
  EXPECT_TRUE(std::filesystem::is_regular_file(opened->path));
  // The folders 0700 and the database with its log files 0600, whatever the umask.
  EXPECT_EQ(entries_open_to_others(profile.path() / ".zorvik-studio"), std::vector<std::string>{});
  EXPECT_EQ(opened->max_bytes, 67108864u);
  EXPECT_EQ(opened->terminal_reserve_bytes, 8388608u);
  EXPECT_EQ(opened->retention_ms, 2592000000u);
  EXPECT_EQ(opened->global_unresolved_limit, 256u);
  EXPECT_EQ(opened->authority_unresolved_limit, 32u);

  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  auto homeless = open_local_tool_ledger();
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(homeless.error(), (Error{"ledger_unavailable", "HOME and USERPROFILE are unset"}));
}

TEST_F(LedgerTest, LinkedFoldersAndFileAreRefused) {
  const auto v1 = ledger_path().parent_path();
  const auto broker = v1.parent_path();
  TempDir elsewhere;
  const Error refused{"ledger_unavailable", "ledger path must not be a symbolic link"};
  struct Case {
    std::filesystem::path link;
    std::filesystem::path target;
  };
  for (const Case& c : {Case{v1, elsewhere.path()}, Case{broker, elsewhere.path()},
                        Case{ledger_path(), elsewhere.path() / "ledger.sqlite3"}}) {
    // Opened once on real folders first: what the process keeps of that opening must not let a
    // link in afterwards.
    std::filesystem::remove_all(broker);
    ASSERT_TRUE(open_local_tool_ledger()) << c.link;
    std::filesystem::remove_all(broker);
    std::filesystem::create_directories(c.link.parent_path());
    std::filesystem::create_symlink(c.target, c.link);
    auto opened = open_local_tool_ledger();
    ASSERT_FALSE(opened.has_value()) << c.link;
    EXPECT_EQ(opened.error(), refused) << c.link;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing is created behind the link";
  }
}

TEST_F(LedgerTest, NewerSchemaIsRefusedAndLeftAsItIs) {
  std::filesystem::create_directories(ledger_path().parent_path());
  sqlite3_cli(ledger_path(),
              "CREATE TABLE executions (execution_id TEXT PRIMARY KEY); INSERT INTO executions"
              " VALUES ('x'); PRAGMA user_version = 2;");
  const std::string before = read_text_file(ledger_path());
  auto opened = open_local_tool_ledger();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (Error{"ledger_schema_newer", "local tool ledger schema is newer than this app"}));
  EXPECT_EQ(read_text_file(ledger_path()), before);
  EXPECT_FALSE(std::filesystem::exists(ledger_path().string() + "-wal"));
  EXPECT_EQ(sqlite3_cli(ledger_path(), "PRAGMA user_version;"), "2\n");
}

// A record as an older version stored it: no admission authority.
std::string legacy_record(const std::string& execution, const std::string& event, const char* outcome,
                          std::uint64_t at) {
  LocalToolAuditRecord r;
  r.event_id = sha256_hex_text(event);
  r.integrity_sha256 = sha256_hex_text("integrity " + event);
  r.execution_id = execution;
  r.occurred_at_ms = at;
  r.authority_sha256 = sha256_hex_text("old authority");
  r.broker_session_sha256 = sha256_hex_text("session");
  r.turn_sha256 = sha256_hex_text("turn");
  r.tool_name = "mcp.call";
  r.governance_class = "material";
  r.audit_kind = "agent.tool.mcp.call";
  r.outcome = *outcome_from_word(outcome);
  r.schema_sha256 = sha256_hex_text("schema");
  r.invocation_sha256 = sha256_hex_text("invocation");
  r.args_sha256 = sha256_hex_text("args");
  r.summary_code = "dispatch_authorized";
  return write_audit_record_json(r).value();
}

// The first layout: executions without the eight later columns, claims without the budget.
void write_version_zero_ledger(const std::filesystem::path& db, bool with_terminal_event) {
  std::filesystem::create_directories(db.parent_path());
  const std::string done = sha256_hex_text("exec done");
  const std::string open = sha256_hex_text("exec open");
  std::string sql =
      "CREATE TABLE executions (execution_id TEXT PRIMARY KEY, invocation_sha256 TEXT NOT NULL,"
      " intent_event_id TEXT NOT NULL UNIQUE, terminal_event_id TEXT UNIQUE);"
      "CREATE TABLE claims (kind TEXT NOT NULL, claim_sha256 TEXT NOT NULL, execution_id TEXT NOT NULL,"
      " invocation_sha256 TEXT NOT NULL, created_at_ms INTEGER NOT NULL, retain_until_ms INTEGER NOT NULL,"
      " PRIMARY KEY (kind, claim_sha256), FOREIGN KEY (execution_id) REFERENCES executions(execution_id));"
      "CREATE TABLE audit_events (event_id TEXT PRIMARY KEY, execution_id TEXT NOT NULL, outcome TEXT NOT NULL,"
      " occurred_at_ms INTEGER NOT NULL, record_json TEXT NOT NULL);";
  auto event = [&](const std::string& exec, const std::string& name, const char* outcome, std::uint64_t at) {
    sql += "INSERT INTO audit_events VALUES ('" + sha256_hex_text(name) + "', '" + exec + "', '" + outcome + "', " +
           std::to_string(at) + ", '" + legacy_record(exec, name, outcome, at) + "');";
  };
  sql += "INSERT INTO executions VALUES ('" + done + "', '" + sha256_hex_text("invocation") + "', '" +
         sha256_hex_text("intent done") + "', '" + sha256_hex_text("terminal done") + "');";
  sql += "INSERT INTO executions VALUES ('" + open + "', '" + sha256_hex_text("invocation") + "', '" +
         sha256_hex_text("intent open") + "', NULL);";
  sql += "INSERT INTO claims VALUES ('nonce', '" + sha256_hex_text("claim") + "', '" + done + "', '" +
         sha256_hex_text("invocation") + "', 1000, 2000);";
  event(done, "intent done", "intent_persisted", 1000);
  if (with_terminal_event) event(done, "terminal done", "completed", 1500);
  event(open, "intent open", "intent_persisted", 1700);
  sqlite3_cli(db, sql);
}

TEST_F(LedgerTest, VersionZeroLedgerIsMigratedAndBackfilled) {
  write_version_zero_ledger(ledger_path(), true);
  open_ledger();
  const auto db = ledger_path();
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version;"), "1\n");
  const std::string authority = sha256_hex_text("old authority");
  EXPECT_EQ(
      sqlite3_cli(db, "SELECT admission_authority_sha256 = '" + authority + "', authority_sha256 = '" + authority +
                          "', tool_name, governance_class, created_at_ms, terminal_outcome, terminal_at_ms,"
                          " legacy_identity FROM executions ORDER BY created_at_ms;"),
      "1|1|mcp.call|material|1000|completed|1500|1\n"
      "1|1|mcp.call|material|1700|||1\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT kind, created_at_ms, budget_sha256 IS NULL, budget_limit IS NULL FROM claims;"),
            "nonce|1000|1|1\n");
  // Opening again changes nothing.
  const std::string migrated = dump_tables(db);
  open_ledger();
  EXPECT_EQ(dump_tables(db), migrated);
}

TEST_F(LedgerTest, UnreconcilableLegacyRowRefusesToOpenAndChangesNothing) {
  write_version_zero_ledger(ledger_path(), false);  // the terminal event is referenced but missing
  const std::string before = sqlite3_cli(ledger_path(), ".dump");
  auto opened = open_local_tool_ledger();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            (Error{"ledger_migration_required", "legacy local tool rows are missing enforcement metadata"}));
  EXPECT_EQ(sqlite3_cli(ledger_path(), ".dump"), before);
  EXPECT_EQ(sqlite3_cli(ledger_path(), "PRAGMA user_version;"), "0\n");
}

TEST_F(LedgerTest, VersionOneLedgerWithoutBudgetColumnsGainsThem) {
  std::filesystem::create_directories(ledger_path().parent_path());
  open_ledger();
  // As a ledger from before the budget columns: rebuild claims without them, keep a row.
  sqlite3_cli(ledger_path(),
              "DROP INDEX claims_budget_idx; DROP TABLE claims;"
              "CREATE TABLE claims (kind TEXT NOT NULL, claim_sha256 TEXT NOT NULL, execution_id TEXT NOT NULL,"
              " invocation_sha256 TEXT NOT NULL, created_at_ms INTEGER NOT NULL, retain_until_ms INTEGER NOT NULL,"
              " PRIMARY KEY (kind, claim_sha256), FOREIGN KEY (execution_id) REFERENCES executions(execution_id));"
              "INSERT INTO claims VALUES ('nonce', 'c', 'e', 'i', 1, 2);");
  open_ledger();
  EXPECT_EQ(sqlite3_cli(ledger_path(), "SELECT name FROM pragma_table_info('claims') WHERE name LIKE 'budget%';"),
            "budget_sha256\nbudget_limit\n");
  EXPECT_EQ(sqlite3_cli(ledger_path(), "SELECT kind, claim_sha256 FROM claims;"), "nonce|c\n");
}

// A ledger written before claims were indexed by execution: opening it builds the index and
// keeps every row, and the calls it holds still answer as before.
TEST_F(LedgerTest, LedgerWithoutTheClaimsExecutionIndexGainsItWithNothingLost) {
  const LocalToolLedger ledger = open_ledger();
  const TestCall done = make_call(ledger, "done");
  const TestCall open = make_call(ledger, "open");
  constexpr std::uint64_t kAt = 1'700'000'000'000;
  for (const TestCall* c : {&done, &open}) {
    ASSERT_TRUE(broker::reserve_dispatch_authorization(c->context, c->invocation, c->tool, c->digests, kAt));
  }
  ASSERT_TRUE(close_call(done, LocalToolAuditOutcome::completed, kAt + 1));
  sqlite3_cli(ledger_path(), "DROP INDEX claims_execution_idx;");
  const std::string before = dump_tables(ledger_path());
  open_ledger();
  EXPECT_EQ(sqlite3_cli(ledger_path(), "SELECT sql FROM sqlite_master WHERE name = 'claims_execution_idx';"),
            "CREATE INDEX claims_execution_idx ON claims(execution_id)\n");
  EXPECT_EQ(sqlite3_cli(ledger_path(), "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(dump_tables(ledger_path()), before);
  // The finished call replays its receipt; the open one is still in doubt.
  const auto again = [&](const TestCall& c) {
    auto r = broker::reserve_dispatch_authorization(c.context, c.invocation, c.tool, c.digests, kAt + 2);
    return r ? std::string("reserved") : r.error().code;
  };
  EXPECT_EQ(again(done), "replay_detected");
  EXPECT_EQ(again(open), "execution_in_doubt");
}

// Puts the file `write` makes where the ledger is, as a restore from a copy would: the old file,
// its log and its index go first.
void replace_ledger(const std::filesystem::path& db, const std::function<void(const std::filesystem::path&)>& write) {
  const std::filesystem::path staged = db.parent_path() / "staged.sqlite3";
  write(staged);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::filesystem::rename(staged, db);
}

// This process opens the ledger for every call and keeps what it found; a ledger removed,
// replaced or changed by another process between two openings is checked and upgraded as at the
// first one, and the calls go to the file the path names now.
TEST_F(LedgerTest, ALedgerReplacedChangedOrRemovedBetweenOpeningsIsCheckedAndUpgradedAgain) {
  const auto db = ledger_path();
  const auto calls_in = [&] { return sqlite3_cli(db, "SELECT count(*) FROM executions;"); };
  const auto reserve_one = [&](const std::string& seed) {
    const LocalToolLedger ledger = open_ledger();
    const TestCall call = make_call(ledger, seed);
    return broker::reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests,
                                                  1'700'000'000'000)
        .has_value();
  };
  ASSERT_TRUE(reserve_one("first"));
  ASSERT_EQ(calls_in(), "1\n");

  // Replaced by a ledger of the first layout: upgraded and backfilled, and the next call is
  // written into it, not into the file the kept connections were opened on.
  replace_ledger(db, [](const std::filesystem::path& staged) { write_version_zero_ledger(staged, true); });
  ASSERT_TRUE(reserve_one("second"));
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM executions WHERE legacy_identity = 1;"), "2\n");
  EXPECT_EQ(calls_in(), "3\n");

  // A row without the reservation's columns written by another program into the same file,
  // schema unchanged: reconciled at the next opening.
  const std::string authority = sha256_hex_text("old authority");
  sqlite3_cli(db, "INSERT INTO audit_events VALUES ('" + sha256_hex_text("intent late") + "', '" +
                      sha256_hex_text("exec late") + "', 'intent_persisted', 1800, '" +
                      legacy_record(sha256_hex_text("exec late"), "intent late", "intent_persisted", 1800) +
                      "'); INSERT INTO executions (execution_id, invocation_sha256, intent_event_id) VALUES ('" +
                      sha256_hex_text("exec late") + "', '" + sha256_hex_text("invocation") + "', '" +
                      sha256_hex_text("intent late") + "');");
  open_ledger();
  EXPECT_EQ(sqlite3_cli(db, "SELECT tool_name, created_at_ms, legacy_identity FROM executions WHERE execution_id = '" +
                                sha256_hex_text("exec late") + "';"),
            "mcp.call|1800|1\n");
  // One that cannot be reconciled refuses the opening, as at the first.
  sqlite3_cli(db, "INSERT INTO executions (execution_id, invocation_sha256, intent_event_id) VALUES ('" +
                      sha256_hex_text("exec lost") + "', 'i', '" + sha256_hex_text("intent lost") + "');");
  auto refused = open_local_tool_ledger();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "ledger_migration_required");
  sqlite3_cli(db, "DELETE FROM executions WHERE execution_id = '" + sha256_hex_text("exec lost") + "';");
  open_ledger();

  // A later version's mark on the same file is refused.
  sqlite3_cli(db, "PRAGMA user_version = 2;");
  refused = open_local_tool_ledger();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "ledger_schema_newer");
  sqlite3_cli(db, "PRAGMA user_version = 1;");

  // Removed: made anew with every table and index.
  std::filesystem::remove(db);
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  ASSERT_TRUE(reserve_one("third"));
  EXPECT_EQ(sqlite3_cli(db, "SELECT type, count(*) FROM sqlite_master WHERE sql IS NOT NULL GROUP BY type;"),
            "index|10\ntable|5\n");
  EXPECT_EQ(calls_in(), "1\n");
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(LedgerTest, TwoProcessesOpeningANewLedgerAtOnceBothSucceed) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char go;
      (void)!read(gate[0], &go, 1);  // both start when the gate closes
      _exit(open_local_tool_ledger().has_value() ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sqlite3_cli(ledger_path(), "SELECT type, count(*) FROM sqlite_master WHERE sql IS NOT NULL GROUP BY type;"),
            "index|10\ntable|5\n");
  EXPECT_EQ(sqlite3_cli(ledger_path(), "PRAGMA user_version;"), "1\n");
}

}  // namespace
}  // namespace zorvik::test
