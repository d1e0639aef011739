// The tool ledger's cost per tool call: reservation plus terminal receipt of time.now, side
// by side with plain SQLite commits of the same size under the same pragmas, with the syncs
// each costs (counted by a pass-through file layer under SQLite); and the host pin's check
// of a 50 MB executable with and without the kept digest. One more run adds the time.now
// executor itself between the two commits. BM_LedgerSideBySide alternates an empty ledger, a
// ledger of 100,000 finished executions (four times the size the ledger's cap allows), the raw
// commits and the largest ledger the cap allows in rounds within one run and reports the
// medians, their ratios, the pages each commit writes, the pages each call reads and the
// machine's load.
// Run: build/bench/ledger_bench (the ledger lives in a temporary home on the build's disk);
// --benchmark_filter=SideBySide for the comparison alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/ledger/ledger_store.h"
#include "core/ledger/terminal_receipts.h"
#include "core/setup/runtime_tools.h"
#include "core/toolkit/host_pin.h"

namespace {

using namespace zorvik;

// ---- counting syncs: a file layer that passes everything to the system's and counts xSync ----

std::atomic<std::int64_t> g_log_syncs{0};
std::atomic<std::int64_t> g_file_syncs{0};
// Page-sized writes: frames appended to the log by commits, pages copied into the database file
// by checkpoints.
std::atomic<std::int64_t> g_log_pages{0};
std::atomic<std::int64_t> g_file_pages{0};
// Page reads: from the log and the database file by read calls (the pages a writing cursor reads,
// which the system's file layer copies out of the mapping where the mapping covers them, pages
// past the mapping, and pages whose newest copy is in the log), and database pages taken from the
// mapping without a copy.
std::atomic<std::int64_t> g_log_reads{0};
std::atomic<std::int64_t> g_file_reads{0};
std::atomic<std::int64_t> g_mapped_fetches{0};

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool is_log;
};

sqlite3_vfs* g_system = nullptr;
sqlite3_vfs g_counting{};
sqlite3_io_methods g_methods{};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<CountingFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_system->xOpen(g_system, name, f->real, flags, out_flags);
  f->base.pMethods = (rc == SQLITE_OK && f->real->pMethods != nullptr) ? &g_methods : nullptr;
  return rc;
}

void install_counting_layer() {
  g_system = sqlite3_vfs_find(nullptr);
  g_counting = *g_system;
  g_counting.zName = "counting";
  g_counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_system->szOsFile;
  g_counting.xOpen = counting_open;
  g_methods.iVersion = 3;
  g_methods.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
  g_methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    if (n >= 512) (reinterpret_cast<CountingFile*>(f)->is_log ? g_log_reads : g_file_reads).fetch_add(1);
    return real(f)->pMethods->xRead(real(f), b, n, o);
  };
  g_methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (n >= 512) (reinterpret_cast<CountingFile*>(f)->is_log ? g_log_pages : g_file_pages).fetch_add(1);
    return real(f)->pMethods->xWrite(real(f), b, n, o);
  };
  g_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
  g_methods.xSync = [](sqlite3_file* f, int flags) {
    (reinterpret_cast<CountingFile*>(f)->is_log ? g_log_syncs : g_file_syncs).fetch_add(1);
    return real(f)->pMethods->xSync(real(f), flags);
  };
  g_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
  g_methods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
  g_methods.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
  g_methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
    return real(f)->pMethods->xCheckReservedLock(real(f), r);
  };
  g_methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
    return real(f)->pMethods->xFileControl(real(f), op, a);
  };
  g_methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
  g_methods.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
  g_methods.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), r, s, e, p);
  };
  g_methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
    return real(f)->pMethods->xShmLock(real(f), o, n, fl);
  };
  g_methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
  g_methods.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
  g_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    const int rc = real(f)->pMethods->xFetch(real(f), o, n, p);
    if (rc == SQLITE_OK && *p != nullptr) g_mapped_fetches.fetch_add(1);
    return rc;
  };
  g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), o, p);
  };
  sqlite3_vfs_register(&g_counting, 1);
}

// ---- the ledger in a temporary home ----

// Each home is named after this process ("zorvik-ledger-bench-<pid>-XXXXXX"), so that a run
// that ended without its destructors (killed, or aborted) is known by its dead process: the
// next run removes such folders of this user before it makes its own. The filled ledger is
// about half a gigabyte.
constexpr std::string_view kHomePrefix = "zorvik-ledger-bench-";

std::filesystem::path bench_base() {
  const char* base = std::getenv("ZORVIK_BENCH_DIR");
  return base != nullptr ? base : "/tmp";
}

void remove_homes_of_ended_runs() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(bench_base(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kHomePrefix)) continue;
    const std::string rest = name.substr(kHomePrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || pid <= 0) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A live process of that number (ours or not) keeps its folder.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
  }
}

struct Home {
  std::filesystem::path path;
  ledger::LocalToolLedger ledger;
  Home() {
    static const bool installed = (install_counting_layer(), remove_homes_of_ended_runs(), true);
    (void)installed;
    std::string pattern = (bench_base() / (std::string(kHomePrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    path = mkdtemp(pattern.data());
    setenv("HOME", path.c_str(), 1);
    ledger = ledger::open_local_tool_ledger().value();
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Ends the run when setting up its data failed, removing the homes made so far.
[[noreturn]] void fail_setup(const std::string& message);

Home& home() {
  static Home h;
  return h;
}

// A second ledger that already holds 100,000 finished time.now executions of the same
// authority, each with its two claims and its two events (records kept small), finished a day
// ago (within the retention, so pruning keeps them): a call's cost must not grow with what the
// ledger holds.
constexpr int kFullLedgerExecutions = 100000;
Home& full_home();

struct Call {
  broker::DispatchContext context;
  broker::LocalToolInvocation invocation;
  broker::LocalToolDefinition tool;
  broker::InvocationDigests digests;
};

// A time.now call whose ids derive from `n`, under the catalogue's own admission numbers.
Call time_now_call(std::uint64_t n, const ledger::LocalToolLedger& ledger = home().ledger) {
  Call c;
  c.tool = *broker::find_local_tool("time.now");
  c.context.session_digest_key = [] {
    foundation::SessionDigestKey k;
    k.fill(7);
    return k;
  }();
  c.context.ledger = ledger;
  const std::string seed = std::to_string(n);
  c.invocation.broker_session_id = "session";
  c.invocation.turn_id = "turn";
  c.invocation.sequence = static_cast<std::uint32_t>(n);
  c.invocation.tool_name = "time.now";
  c.invocation.schema_sha256 = std::string(c.tool.schema_sha256);
  c.invocation.nonce = "n-" + sha256_hex_text(seed).substr(0, 32);
  c.digests.session = sha256_hex_text("session assertion");
  c.digests.principal = sha256_hex_text("principal");
  c.digests.envelope = sha256_hex_text("envelope " + seed);
  c.digests.args = sha256_hex_text("args");
  c.digests.binding = sha256_hex_text("binding " + seed);
  c.digests.host_facts = sha256_hex_text("host");
  return c;
}

void report_syncs(benchmark::State& state, std::int64_t log_before, std::int64_t file_before) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["log_syncs_per_call"] = static_cast<double>(g_log_syncs - log_before) / iterations;
  state.counters["file_syncs_per_call"] = static_cast<double>(g_file_syncs - file_before) / iterations;
  state.counters["calls_per_s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
}

std::uint64_t g_next_call = 0;

// The calls' clock: one call per second, so that each stays within time.now's rate of 120 a
// minute and the rate count reads what it reads in use (at most about a minute of calls).
std::uint64_t call_time(std::uint64_t n) {
  static const std::uint64_t start = now_unix_ms();
  return start + n * 1000;
}

// The next call of time.now, reserved at its time; none (and the run marked failed) when the
// ledger refuses it.
std::optional<std::pair<Call, std::uint64_t>> reserve_next_call(benchmark::State& state,
                                                                const ledger::LocalToolLedger& ledger = home().ledger) {
  Call c = time_now_call(++g_next_call, ledger);
  const std::uint64_t now = call_time(g_next_call);
  if (auto r = broker::reserve_dispatch_authorization(c.context, c.invocation, c.tool, c.digests, now); !r) {
    state.SkipWithError(("reservation refused: " + r.error().code + ": " + r.error().message).c_str());
    return std::nullopt;
  }
  return std::pair{std::move(c), now};
}

// One call's reservation and completed receipt on `ledger`; false (the run marked failed) when
// either is refused.
bool reserve_and_complete(benchmark::State& state, const ledger::LocalToolLedger& ledger) {
  auto reserved = reserve_next_call(state, ledger);
  if (!reserved) return false;
  const auto& [c, now] = *reserved;
  if (!broker::append_dispatch_audit(c.context, c.invocation, &c.tool, c.digests,
                                     ledger::LocalToolAuditOutcome::completed, now, std::nullopt,
                                     "dispatch_completed")) {
    state.SkipWithError("receipt refused");
    return false;
  }
  return true;
}

// The filled ledgers' rows are from a day before the first measured call (within the
// retention, so pruning keeps them); the measured calls are later.
std::uint64_t filled_rows_before() { return call_time(0) - 86'400'000; }

// Gives `h` its first real call, which provides the authority and class the filled rows share
// with the measured ones.
void seed_ledger(Home& h, const char* which) {
  Call seed = time_now_call(++g_next_call, h.ledger);
  const std::uint64_t now = call_time(g_next_call);
  if (!broker::reserve_dispatch_authorization(seed.context, seed.invocation, seed.tool, seed.digests, now) ||
      !broker::append_dispatch_audit(seed.context, seed.invocation, &seed.tool, seed.digests,
                                     ledger::LocalToolAuditOutcome::completed, now, std::nullopt,
                                     "dispatch_completed")) {
    fail_setup(std::string("the ") + which + " ledger's first call was refused");
  }
}

// Adds `count` finished time.now executions to the ledger of `db`, each with its two claims and
// its two events (records kept small), from `first` milliseconds before the filled rows' time
// back.
void fill_ledger(sqlite3* db, int count, int first) {
  const std::string at_base = std::to_string(filled_rows_before() - static_cast<std::uint64_t>(first));
  const std::string retain = std::to_string(call_time(0) + 86'400'000);
  // Every key is a random 64-digit hex text like the digests the ledger stores, so that the
  // measured calls' keys land among the filled ones in every index, as in a ledger in use.
  const std::string fill =
      "BEGIN IMMEDIATE;"
      "CREATE TEMP TABLE seed AS SELECT authority_sha256 AS a, admission_authority_sha256 AS aa, governance_class AS "
      "g FROM executions LIMIT 1;"
      "CREATE TEMP TABLE fill AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") SELECT lower(hex(randomblob(32))) AS e, lower(hex(randomblob(32))) AS inv,"
      " lower(hex(randomblob(32))) AS intent, lower(hex(randomblob(32))) AS term, " +
      at_base +
      " - i AS at FROM n;"
      "INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, terminal_event_id,"
      " authority_sha256, admission_authority_sha256, tool_name, governance_class, created_at_ms, terminal_outcome,"
      " terminal_at_ms) SELECT e, inv, intent, term, seed.a, seed.aa, 'time.now', seed.g, at, 'completed', at"
      " FROM fill, seed;"
      "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
      " SELECT intent, e, 'intent_persisted', at, '{}' FROM fill;"
      "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
      " SELECT term, e, 'completed', at, '{}' FROM fill;"
      "INSERT INTO claims (kind, claim_sha256, execution_id, invocation_sha256, created_at_ms, retain_until_ms)"
      " SELECT kind.k, lower(hex(randomblob(32))), e, inv, at, " +
      retain +
      " FROM fill, (SELECT 'sequence' AS k UNION ALL SELECT 'nonce') AS kind;"
      "DROP TABLE fill; DROP TABLE seed;"
      "COMMIT;";
  char* message = nullptr;
  if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    fail_setup(std::string("filling the ledger failed: ") + (message != nullptr ? message : "?"));
  }
}

std::int64_t pragma_value(sqlite3* db, const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// The bytes of the file's pages in use (its free pages left out), as the capacity check counts.
std::uint64_t bytes_in_use(sqlite3* db) {
  const std::int64_t pages = pragma_value(db, "PRAGMA page_count") - pragma_value(db, "PRAGMA freelist_count");
  return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0) * pragma_value(db, "PRAGMA page_size"));
}

Home& full_home() {
  home();
  // A static object, not a leaked one, so that its folder goes at exit like the first home's.
  static Home made_home;
  static Home* h = [] {
    Home* made = &made_home;
    // The other benchmarks open the first home's ledger by the home folder.
    setenv("HOME", home().path.c_str(), 1);
    // 100,000 executions take some 250 MB, four times the cap the ledger keeps: lifted here.
    made->ledger.max_bytes = std::uint64_t{1} << 30;
    made->ledger.terminal_reserve_bytes = std::uint64_t{1} << 24;
    seed_ledger(*made, "full");
    auto connection = ledger::open_ledger_connection(made->ledger.path).value();
    fill_ledger(connection.db().handle(), kFullLedgerExecutions, 0);
    return made;
  }();
  return *h;
}

// The largest ledger the program keeps: the same rows, as many as the ledger's own cap (64 MiB,
// the last 8 MiB kept for terminal receipts) lets reservations add, less room for one round of
// measured calls, which are removed again before the next round (as pruning frees the room of
// old ones in use). The file stays within the ledger's mapping.
constexpr std::uint64_t kCappedRoomBytes = std::uint64_t{4} << 20;
constexpr int kCappedRoundCalls = 400;  // what one round adds fits in that room
int g_capped_executions = 0;
Home& capped_home();

Home& capped_home() {
  home();
  static Home made_home;
  static Home* h = [] {
    Home* made = &made_home;
    setenv("HOME", home().path.c_str(), 1);
    seed_ledger(*made, "capped");
    auto connection = ledger::open_ledger_connection(made->ledger.path).value();
    sqlite3* db = connection.db().handle();
    const std::uint64_t usable = made->ledger.max_bytes - made->ledger.terminal_reserve_bytes;
    constexpr int kBatch = 250;
    while (bytes_in_use(db) + kCappedRoomBytes < usable) {
      fill_ledger(db, kBatch, g_capped_executions);
      g_capped_executions += kBatch;
    }
    return made;
  }();
  return *h;
}

std::uint64_t capped_bytes_in_use() {
  auto connection = ledger::open_ledger_connection(capped_home().ledger.path);
  return connection ? bytes_in_use(connection->db().handle()) : 0;
}

std::uint64_t capped_file_bytes() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(capped_home().ledger.path, ec);
  return ec ? 0 : size;
}

// Removes the measured calls from the capped ledger (every execution after the filled rows'
// time, with its claims, events and owner), so that each round starts from the filled ledger.
bool trim_capped_ledger(const ledger::LocalToolLedger& ledger) {
  auto connection = ledger::open_ledger_connection(ledger.path);
  if (!connection) return false;
  const std::string after = std::to_string(filled_rows_before());
  const std::string measured = "(SELECT execution_id FROM executions WHERE created_at_ms > " + after + ")";
  const std::string trim = "BEGIN IMMEDIATE; DELETE FROM claims WHERE execution_id IN " + measured +
                           "; DELETE FROM execution_processes WHERE execution_id IN " + measured +
                           "; DELETE FROM audit_events WHERE execution_id IN " + measured +
                           "; DELETE FROM executions WHERE created_at_ms > " + after + "; COMMIT;";
  return sqlite3_exec(connection->db().handle(), trim.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

[[noreturn]] void fail_setup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // exit, unlike abort, runs the static homes' destructors, which remove their folders.
  std::exit(1);
}

// One tool call's ledger work: reservation (one commit), terminal receipt (one commit).
void BM_ReservationAndReceipt(benchmark::State& state) {
  home();
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  for (auto _ : state) {
    if (!reserve_and_complete(state, home().ledger)) break;
  }
  report_syncs(state, log_before, file_before);
  state.counters["commits_per_call"] = 2;
}
BENCHMARK(BM_ReservationAndReceipt)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The same work on the ledger that holds 100,000 finished executions; compare its processor
// time per call with the line above.
void BM_ReservationAndReceiptFullLedger(benchmark::State& state) {
  const ledger::LocalToolLedger& full = full_home().ledger;
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  for (auto _ : state) {
    if (!reserve_and_complete(state, full)) break;
  }
  report_syncs(state, log_before, file_before);
  state.counters["executions_held"] = kFullLedgerExecutions;
}
BENCHMARK(BM_ReservationAndReceiptFullLedger)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// And on the largest ledger the program keeps (see capped_home), trimmed back to its filled rows
// every round's worth of calls, outside the timing.
void BM_ReservationAndReceiptCappedLedger(benchmark::State& state) {
  const ledger::LocalToolLedger& capped = capped_home().ledger;
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n++ % kCappedRoundCalls == 0) {
      state.PauseTiming();
      const bool trimmed = trim_capped_ledger(capped);
      state.ResumeTiming();
      if (!trimmed) {
        state.SkipWithError("trimming the capped ledger failed");
        break;
      }
    }
    if (!reserve_and_complete(state, capped)) {
      std::fprintf(stderr, "capped ledger: %.2f MiB in use after %lld calls of the round\n",
                   static_cast<double>(capped_bytes_in_use()) / (1 << 20),
                   static_cast<long long>((n - 1) % kCappedRoundCalls));
      break;
    }
  }
  report_syncs(state, log_before, file_before);
  state.counters["executions_held"] = g_capped_executions;
  state.counters["file_mib"] = static_cast<double>(capped_file_bytes()) / (1 << 20);
}
BENCHMARK(BM_ReservationAndReceiptCappedLedger)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The whole call of time.now as the dispatch will run it: reservation, the executor behind the
// session's pin of this program file (its digest kept), and the completed receipt carrying the
// output's digest.
void BM_TimeNowFullCall(benchmark::State& state) {
  home();
  auto pin = toolkit::establish_read_only_host_pin();
  if (!pin) {
    state.SkipWithError("pin refused");
    return;
  }
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  for (auto _ : state) {
    auto reserved = reserve_next_call(state);
    if (!reserved) break;
    const auto& [c, now] = *reserved;
    auto output = setup::time_now_tool(*pin);
    if (!output) {
      state.SkipWithError("time.now failed");
      break;
    }
    const broker::DispatchStep step{ledger::LocalToolAuditOutcome::completed, now, sha256_hex_text(json_text(*output)),
                                    std::nullopt, "dispatch_completed"};
    if (!ledger::record_terminal_receipt(
            c.context.ledger, broker::build_dispatch_audit_record(c.context, c.invocation, &c.tool, c.digests, step))) {
      state.SkipWithError("receipt refused");
      break;
    }
  }
  report_syncs(state, log_before, file_before);
}
BENCHMARK(BM_TimeNowFullCall)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// As the dispatch does it today: the ledger is opened (and its schema checked) for each call.
void BM_OpenReservationAndReceipt(benchmark::State& state) {
  home();
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  for (auto _ : state) {
    if (!ledger::open_local_tool_ledger()) {
      state.SkipWithError("open refused");
      break;
    }
    if (!reserve_and_complete(state, home().ledger)) break;
  }
  report_syncs(state, log_before, file_before);
}
BENCHMARK(BM_OpenReservationAndReceipt)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The opening alone, which the broker runs before every call: on the empty ledger and on the
// one of 100,000 executions, whose opening must not grow with what it holds.
void open_ledger_of(benchmark::State& state, const Home& of) {
  setenv("HOME", of.path.c_str(), 1);
  for (auto _ : state) {
    if (!ledger::open_local_tool_ledger()) {
      state.SkipWithError("open refused");
      break;
    }
  }
  // The other benchmarks open the first home's ledger by the home folder.
  setenv("HOME", home().path.c_str(), 1);
}
void BM_OpenEmptyLedger(benchmark::State& state) { open_ledger_of(state, home()); }
void BM_OpenFullLedger(benchmark::State& state) { open_ledger_of(state, full_home()); }
BENCHMARK(BM_OpenEmptyLedger)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_OpenFullLedger)->Unit(benchmark::kMicrosecond)->MinTime(1)->UseRealTime();

// Plain commits on a connection kept open, set up as the ledger sets up its own (the same
// opener, so the same pragmas), of what a ledger commit writes: one record-sized row and two
// small indexed rows.
class RawCommits {
 public:
  RawCommits() {
    auto opened = ledger::open_ledger_connection(home().path / "raw.sqlite3");
    if (!opened) return;
    connection_.emplace(std::move(*opened));
    sqlite3* db = handle();
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS events (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
                 " CREATE TABLE IF NOT EXISTS keys (id TEXT PRIMARY KEY, owner TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    const Call sample = time_now_call(0);
    broker::DispatchStep step{ledger::LocalToolAuditOutcome::intent_persisted, now_unix_ms(), std::nullopt,
                              std::nullopt, "dispatch_authorized"};
    body_ = ledger::write_audit_record_json(broker::build_dispatch_audit_record(sample.context, sample.invocation,
                                                                                &sample.tool, sample.digests, step))
                .value();
    sqlite3_prepare_v2(db, "INSERT INTO events (id, body) VALUES (?1, ?2)", -1, &event_, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO keys (id, owner) VALUES (?1, ?2)", -1, &key_, nullptr);
  }
  RawCommits(const RawCommits&) = delete;
  RawCommits& operator=(const RawCommits&) = delete;
  ~RawCommits() {
    sqlite3_finalize(event_);
    sqlite3_finalize(key_);
  }
  bool ready() const { return event_ != nullptr && key_ != nullptr; }
  std::size_t record_bytes() const { return body_.size(); }

  // One commit; SQLite's message when it failed.
  std::optional<std::string> commit_one() {
    sqlite3* db = handle();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::string id = sha256_hex_text("raw " + std::to_string(++n_));
    sqlite3_bind_text(event_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event_, 2, body_.c_str(), static_cast<int>(body_.size()), SQLITE_STATIC);
    const int stepped = sqlite3_step(event_);
    sqlite3_reset(event_);
    if (stepped != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return message;
    }
    for (const char* suffix : {" a", " b"}) {
      const std::string claim = sha256_hex_text(id + suffix);
      sqlite3_bind_text(key_, 1, claim.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(key_, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(key_);
      sqlite3_reset(key_);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    return std::nullopt;
  }

 private:
  sqlite3* handle() { return connection_->db().handle(); }
  std::optional<ledger::LedgerConnection> connection_;
  std::string body_;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* key_ = nullptr;
  inline static std::uint64_t n_ = 0;  // across every instance: every row is new
};

void BM_RawCommit(benchmark::State& state) {
  home();
  RawCommits raw;
  if (!raw.ready()) {
    state.SkipWithError("open failed");
    return;
  }
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  for (auto _ : state) {
    if (auto failed = raw.commit_one()) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  report_syncs(state, log_before, file_before);
  state.counters["record_bytes"] = static_cast<double>(raw.record_bytes());
}
BENCHMARK(BM_RawCommit)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// ---- the three side by side, in alternating rounds of one run ----

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The whole process's, the file's checkpointer thread included.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The calling thread's minor page faults: its first touch of each part of a connection's mapping.
std::int64_t thread_page_faults() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : 0;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

double load_average_now() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Each round's processor time per call and pages per commit.
struct Segment {
  std::vector<double> cpu_us_per_call;
  std::vector<double> process_cpu_us_per_call;
  std::vector<double> log_pages_per_commit;
  std::vector<double> file_pages_per_call;
  std::vector<double> log_reads_per_call;
  std::vector<double> file_reads_per_call;
  std::vector<double> mapped_fetches_per_call;
  std::vector<double> page_faults_per_call;
};

// Empties the first home's ledger (the file keeps its pages for reuse), so that each round's
// "empty" ledger holds only that round's calls.
bool empty_ledger(const ledger::LocalToolLedger& ledger) {
  auto connection = ledger::open_ledger_connection(ledger.path);
  if (!connection) return false;
  return sqlite3_exec(connection->db().handle(),
                      "BEGIN IMMEDIATE; DELETE FROM claims; DELETE FROM execution_processes;"
                      " DELETE FROM executions; DELETE FROM audit_events; COMMIT;",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rounds of `calls` calls on the empty ledger, `calls` on the full one, `calls` raw commits and
// `calls` calls on the capped one, each round in a different order, after one round that is not
// counted. Processor time is the
// calling thread's, which runs the commits (and, without a checkpointer, the checkpoints they
// start), and beside it the whole process's.
void BM_LedgerSideBySide(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  const ledger::LocalToolLedger& empty = home().ledger;
  const ledger::LocalToolLedger& full = full_home().ledger;
  const ledger::LocalToolLedger& capped = capped_home().ledger;
  RawCommits raw;
  if (!raw.ready()) {
    state.SkipWithError("raw open failed");
    return;
  }
  const double load_before = load_average_now();
  constexpr int kSegments = 4;
  Segment segments[kSegments];
  bool ok = true;
  // One timed segment: 0 the empty ledger, 1 the full one, 2 the raw commits, 3 the capped one.
  auto run_segment = [&](int which, bool counted) {
    if (which == 0 && !empty_ledger(empty)) {
      state.SkipWithError("emptying the ledger failed");
      ok = false;
      return;
    }
    if (which == 3 && !trim_capped_ledger(capped)) {
      state.SkipWithError("trimming the capped ledger failed");
      ok = false;
      return;
    }
    const auto log_pages = g_log_pages.load();
    const auto file_pages = g_file_pages.load();
    const auto log_reads = g_log_reads.load();
    const auto file_reads = g_file_reads.load();
    const auto mapped = g_mapped_fetches.load();
    const std::int64_t faults = thread_page_faults();
    const double start = thread_cpu_us();
    const double process_start = process_cpu_us();
    for (int i = 0; i < calls && ok; ++i) {
      if (which == 2) {
        if (auto failed = raw.commit_one()) {
          state.SkipWithError(failed->c_str());
          ok = false;
        }
      } else {
        ok = reserve_and_complete(state, which == 0 ? empty : which == 1 ? full : capped);
      }
    }
    const double cpu = thread_cpu_us() - start;
    const double process_cpu = process_cpu_us() - process_start;
    const std::int64_t faulted = thread_page_faults() - faults;
    if (!counted) return;
    const double commits = which == 2 ? calls : 2.0 * calls;
    segments[which].cpu_us_per_call.push_back(cpu / calls);
    segments[which].process_cpu_us_per_call.push_back(process_cpu / calls);
    segments[which].log_pages_per_commit.push_back(static_cast<double>(g_log_pages - log_pages) / commits);
    segments[which].file_pages_per_call.push_back(static_cast<double>(g_file_pages - file_pages) / calls);
    segments[which].log_reads_per_call.push_back(static_cast<double>(g_log_reads - log_reads) / calls);
    segments[which].file_reads_per_call.push_back(static_cast<double>(g_file_reads - file_reads) / calls);
    segments[which].mapped_fetches_per_call.push_back(static_cast<double>(g_mapped_fetches - mapped) / calls);
    segments[which].page_faults_per_call.push_back(static_cast<double>(faulted) / calls);
  };
  for (auto _ : state) {
    for (int round = 0; round <= rounds && ok; ++round) {
      for (int k = 0; k < kSegments && ok; ++k) run_segment((round + k) % kSegments, round > 0);
    }
  }
  if (!ok) return;
  const double empty_us = median_of(segments[0].cpu_us_per_call);
  const double full_us = median_of(segments[1].cpu_us_per_call);
  const double raw_us = median_of(segments[2].cpu_us_per_call);
  state.counters["empty_cpu_us"] = empty_us;
  state.counters["full_cpu_us"] = full_us;
  state.counters["raw_cpu_us"] = raw_us;
  state.counters["full_over_empty"] = full_us / empty_us;
  const double capped_us = median_of(segments[3].cpu_us_per_call);
  state.counters["capped_cpu_us"] = capped_us;
  state.counters["capped_over_empty"] = capped_us / empty_us;
  state.counters["capped_executions"] = g_capped_executions;
  state.counters["capped_file_mib"] = static_cast<double>(capped_file_bytes()) / (1 << 20);
  // With the checkpoint on a thread of its own, the calling thread's time leaves it out; the
  // process's time (every thread, the checkpointer's included) shows where it went.
  const double empty_process_us = median_of(segments[0].process_cpu_us_per_call);
  const double full_process_us = median_of(segments[1].process_cpu_us_per_call);
  state.counters["empty_process_cpu_us"] = empty_process_us;
  state.counters["full_process_cpu_us"] = full_process_us;
  state.counters["full_over_empty_process"] = full_process_us / empty_process_us;
  state.counters["capped_over_empty_process"] = median_of(segments[3].process_cpu_us_per_call) / empty_process_us;
  // The raw commit rate divided by the two commits of a call, against the call's rate.
  state.counters["raw_share_pct"] = 100.0 * 2.0 * raw_us / empty_us;
  state.counters["empty_log_pages_per_commit"] = median_of(segments[0].log_pages_per_commit);
  state.counters["full_log_pages_per_commit"] = median_of(segments[1].log_pages_per_commit);
  state.counters["capped_log_pages_per_commit"] = median_of(segments[3].log_pages_per_commit);
  state.counters["raw_log_pages_per_commit"] = median_of(segments[2].log_pages_per_commit);
  state.counters["empty_ckpt_pages_per_call"] = median_of(segments[0].file_pages_per_call);
  state.counters["full_ckpt_pages_per_call"] = median_of(segments[1].file_pages_per_call);
  state.counters["capped_ckpt_pages_per_call"] = median_of(segments[3].file_pages_per_call);
  // Pages read per call (the checkpointer's reads included): by read calls from the log and
  // the file, and from the mapping; and the calling thread's page faults per call.
  for (int which : {0, 1, 3}) {
    const std::string side = which == 0 ? "empty" : which == 1 ? "full" : "capped";
    state.counters[side + "_log_reads_per_call"] = median_of(segments[which].log_reads_per_call);
    state.counters[side + "_file_reads_per_call"] = median_of(segments[which].file_reads_per_call);
    state.counters[side + "_mapped_pages_per_call"] = median_of(segments[which].mapped_fetches_per_call);
    state.counters[side + "_page_faults_per_call"] = median_of(segments[which].page_faults_per_call);
  }
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average_now();
}
BENCHMARK(BM_LedgerSideBySide)->Args({kCappedRoundCalls, 9})->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the host pin over a 50 MB program file ----

std::filesystem::path fifty_megabyte_program() {
  static const std::filesystem::path file = [] {
    const auto path = home().path / "program";
    std::mt19937_64 rng(1);
    std::string bytes(50 * 1000 * 1000, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }();
  return file;
}

// The pin keeps a digest only for a file whose change time is more than a second old (a file
// changed within the current second could change again under the same stamp). The change time
// cannot be set back, as a modification time can, so the file is aged by waiting: without it
// the kept-digest case, run just after the file is written, would time the rehash.
void wait_until_settled(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (st.st_ctim.tv_sec < now_s - 1 || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void pin_check(benchmark::State& state, bool keep_digest) {
  const auto file = fifty_megabyte_program();
  auto pin = toolkit::establish_read_only_host_pin([file] { return toolkit::compute_file_identity(file); });
  if (!pin) {
    state.SkipWithError("pin refused");
    return;
  }
  if (keep_digest) {
    wait_until_settled(file);
    // One check outside the timing keeps the digest of the settled file.
    if (!toolkit::verify_read_only_host_pin(*pin)) {
      state.SkipWithError("pin check failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!keep_digest) toolkit::clear_host_digest_cache();
    if (!toolkit::verify_read_only_host_pin(*pin)) {
      state.SkipWithError("pin check failed");
      break;
    }
  }
}

void BM_HostPinCheckKeptDigest(benchmark::State& state) { pin_check(state, true); }
void BM_HostPinCheckRehash(benchmark::State& state) { pin_check(state, false); }
BENCHMARK(BM_HostPinCheckKeptDigest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostPinCheckRehash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
