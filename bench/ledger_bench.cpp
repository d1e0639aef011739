// The tool ledger's cost per tool call: reservation plus terminal receipt of time.now, side
// by side with plain SQLite commits of the same size under the same pragmas, with the syncs
// each costs (counted by a pass-through file layer under SQLite); and the host pin's check
// of a 50 MB executable with and without the kept digest. One more run adds the time.now
// executor itself between the two commits.
// Run: build/bench/ledger_bench (the ledger lives in a temporary home on the build's disk).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/host_pin.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/broker/internal/runtime_tools.h"
#include "core/ledger/ledger_store.h"
#include "core/ledger/terminal_receipts.h"

namespace {

using namespace zorvik;

// ---- counting syncs: a file layer that passes everything to the system's and counts xSync ----

std::atomic<std::int64_t> g_log_syncs{0};
std::atomic<std::int64_t> g_file_syncs{0};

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
    return real(f)->pMethods->xRead(real(f), b, n, o);
  };
  g_methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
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
    return real(f)->pMethods->xFetch(real(f), o, n, p);
  };
  g_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), o, p);
  };
  sqlite3_vfs_register(&g_counting, 1);
}

// ---- the ledger in a temporary home ----

struct Home {
  std::filesystem::path path;
  ledger::LocalToolLedger ledger;
  Home() {
    static const bool installed = (install_counting_layer(), true);
    (void)installed;
    const char* base = std::getenv("ZORVIK_BENCH_DIR");
    std::string pattern =
        (std::filesystem::path(base != nullptr ? base : "/tmp") / "zorvik-ledger-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("HOME", path.c_str(), 1);
    ledger = ledger::open_local_tool_ledger().value();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

// A second ledger that already holds 100,000 finished time.now executions of the same
// authority, each with its claim and its two events, finished a day ago (within the retention,
// so pruning keeps them): a call's cost must not grow with what the ledger holds.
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

Home& full_home() {
  static Home* h = [] {
    home();
    auto* made = new Home;
    // The other benchmarks open the first home's ledger by the home folder.
    setenv("HOME", home().path.c_str(), 1);
    made->ledger.max_bytes = std::uint64_t{1} << 30;
    made->ledger.terminal_reserve_bytes = std::uint64_t{1} << 24;
    // One real call gives the authority and class the filled rows share with the measured ones.
    Call seed = time_now_call(++g_next_call, made->ledger);
    const std::uint64_t now = call_time(g_next_call);
    if (!broker::reserve_dispatch_authorization(seed.context, seed.invocation, seed.tool, seed.digests, now) ||
        !broker::append_dispatch_audit(seed.context, seed.invocation, &seed.tool, seed.digests,
                                       ledger::LocalToolAuditOutcome::completed, now, std::nullopt,
                                       "dispatch_completed")) {
      std::fprintf(stderr, "the full ledger's first call was refused\n");
      std::abort();
    }
    auto connection = ledger::open_ledger_connection(made->ledger.path).value();
    sqlite3* db = connection.db().handle();
    const std::string day_ago = std::to_string(now - 86'400'000);
    const std::string fill =
        "BEGIN IMMEDIATE;"
        "CREATE TEMP TABLE seed AS SELECT authority_sha256 AS a, admission_authority_sha256 AS aa, governance_class AS "
        "g"
        " FROM executions LIMIT 1;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kFullLedgerExecutions) +
        ") INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, terminal_event_id,"
        " authority_sha256, admission_authority_sha256, tool_name, governance_class, created_at_ms, terminal_outcome,"
        " terminal_at_ms) SELECT printf('fill-%d', i), printf('invocation-%d', i), printf('intent-%d', i),"
        " printf('terminal-%d', i), seed.a, seed.aa, 'time.now', seed.g, " +
        day_ago + " - i, 'completed', " + day_ago +
        " - i FROM n, seed;"
        "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
        " SELECT intent_event_id, execution_id, 'intent_persisted', created_at_ms, '{}' FROM executions"
        " WHERE execution_id LIKE 'fill-%';"
        "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
        " SELECT terminal_event_id, execution_id, 'completed', terminal_at_ms, '{}' FROM executions"
        " WHERE execution_id LIKE 'fill-%';"
        "INSERT INTO claims (kind, claim_sha256, execution_id, invocation_sha256, created_at_ms, retain_until_ms)"
        " SELECT 'nonce', 'claim-' || execution_id, execution_id, invocation_sha256, created_at_ms, " +
        std::to_string(now + 86'400'000) +
        " FROM executions WHERE execution_id LIKE 'fill-%';"
        "COMMIT;";
    char* message = nullptr;
    if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::fprintf(stderr, "filling the ledger failed: %s\n", message != nullptr ? message : "?");
      std::abort();
    }
    return made;
  }();
  return *h;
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

// The whole call of time.now as the dispatch will run it: reservation, the executor behind the
// session's pin of this program file (its digest kept), and the completed receipt carrying the
// output's digest.
void BM_TimeNowFullCall(benchmark::State& state) {
  home();
  auto pin = broker::establish_read_only_host_pin();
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
    auto output = broker::time_now_tool(*pin);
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

// One plain commit on a connection kept open, set up as the ledger sets up its own (the same
// opener, so the same pragmas), of what a ledger commit writes: one record-sized row and two
// small indexed rows.
void BM_RawCommit(benchmark::State& state) {
  home();
  auto connection = ledger::open_ledger_connection(home().path / "raw.sqlite3");
  if (!connection) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3* db = connection->db().handle();
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS events (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
               " CREATE TABLE IF NOT EXISTS keys (id TEXT PRIMARY KEY, owner TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  const Call sample = time_now_call(0);
  broker::DispatchStep step{ledger::LocalToolAuditOutcome::intent_persisted, now_unix_ms(), std::nullopt, std::nullopt,
                            "dispatch_authorized"};
  const std::string body =
      ledger::write_audit_record_json(
          broker::build_dispatch_audit_record(sample.context, sample.invocation, &sample.tool, sample.digests, step))
          .value();
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* key = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events (id, body) VALUES (?1, ?2)", -1, &event, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO keys (id, owner) VALUES (?1, ?2)", -1, &key, nullptr);
  const auto log_before = g_log_syncs.load();
  const auto file_before = g_file_syncs.load();
  static std::uint64_t n = 0;  // across the runs of this function: every row is new
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::string id = sha256_hex_text("raw " + std::to_string(++n));
    sqlite3_bind_text(event, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(event, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(event) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(event);
    for (const char* suffix : {" a", " b"}) {
      const std::string claim = sha256_hex_text(id + suffix);
      sqlite3_bind_text(key, 1, claim.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(key, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(key);
      sqlite3_reset(key);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  report_syncs(state, log_before, file_before);
  state.counters["record_bytes"] = static_cast<double>(body.size());
  sqlite3_finalize(event);
  sqlite3_finalize(key);
}
BENCHMARK(BM_RawCommit)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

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

void pin_check(benchmark::State& state, bool keep_digest) {
  const auto file = fifty_megabyte_program();
  auto pin = broker::establish_read_only_host_pin([file] { return broker::compute_file_identity(file); });
  if (!pin) {
    state.SkipWithError("pin refused");
    return;
  }
  for (auto _ : state) {
    if (!keep_digest) broker::clear_host_digest_cache();
    if (!broker::verify_read_only_host_pin(*pin)) {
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
