// The engine's, the broker's and the evidence's own time in one whole turn through the engine's
// entry: admission (the web API's account check, the standing grant, the minted request grant
// and their audit lines), the instruction context, the signed accepted record, a plan of one
// time.now, its typed call through the broker and ledger, the reflection, the answer and the
// signed terminal record; again with a plan of 10 and of 50 time.now calls, each turn beside a
// one-call turn and as many ledger calls on their own as it made, for what each added call costs
// against the ledger's own reservation and receipt; the long turns both on a new home's ledger and
// on one whose log has gone round once, as the log of any ledger past its first fifty-odd calls
// has. The model proxy and the web API are one
// loopback TLS server that answers at once; the time it spends answering (a request read in
// full to its answer sent) is the services' own time and is subtracted, and so is the processor
// time its threads spend on handshakes and answers from the process's own. Beside it, the parts of a turn timed on
// their own: admission, the context stage and one model call through the native client. Each timed run also reports the
// connections the server accepted per iteration and the load average. Run inside a private session, since the account
// credential lives in the Secret Service:
//   HOME=$(mktemp -d) tests/with-session.sh build/bench/engine_whole_turn_bench
// The evidence and the ledger sync their files and folders, so the figures depend on the disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/agent/broker_services.h"
#include "core/agent/runtime_backend.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/engine/commitment.h"
#include "core/engine/instruction_context.h"
#include "core/engine/turn_authority.h"
#include "core/engine/turn_entry.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/ledger/ledger_store.h"
#include "core/model/native_model_client.h"
#include "support/desktop_turn.h"
#include "support/scripted_model_proxy.h"
#include "support/test_support.h"

// The program's tools are in place before the first measured call, as after the program's entry.
static const bool kProgramToolsInstalled = (zorvik::app::install_program_tools(), true);

namespace {

using namespace zorvik;
using namespace zorvik::engine;
using Ms = std::chrono::duration<double, std::milli>;

const std::string kPlanTimeNow =
    R"({"disposition":"requires_tools","toolCalls":[{"tool":"time.now","args":{},"why":"Read the clock."}]})";
const std::string kRespond = R"({"decision":"respond"})";
const std::string kAnswer = R"({"text":"It is ten past ten.","evidence":[]})";

// A home of its own with a device identity, the signed-in account and an owner who said yes to
// full control; the proxy plays the model proxy and the web API.
struct Bench {
  test::TempDir home;
  test::TempDir xdg;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg_env{"XDG_DATA_HOME", xdg.path().string()};
  test::ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::ScriptedModelProxy proxy{"tenant-bench"};
  std::string ready_error;

  Bench() {
    if (std::getenv("ZORVIK_TEST_SESSION_DIR") == nullptr) {
      ready_error = "needs the private session: run through tests/with-session.sh";
      return;
    }
    if (!foundation::ensure_device_identity()) ready_error = "no device identity";
    if (!foundation::save_account_credential("tenant-bench", "bearer-token-0123456789abcdef"))
      ready_error = "the account credential could not be saved";
    const auto data = home.path() / ".zorvik-studio";
    std::filesystem::create_directories(data);
    std::ofstream(data / "profile.json")
        << R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
           R"("savedAt":null,"fullControlGranted":true,"fullControlGrantedAt":null,"version":1})";
    // The profile is read only as a private file.
    std::filesystem::permissions(data / "profile.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~Bench() { (void)foundation::delete_account_credential(); }

  static AgentSessionTurn turn(const std::string& turn_id) {
    return test::unsealed_desktop_turn("What time is it?", "bench-session", turn_id);
  }
};

// The processor time (user and system) of every thread of this process so far.
Ms process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) { return Ms(static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3); };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// The wall and processor time of the timed stretches of a run.
struct Stopwatch {
  Ms wall{0};
  Ms cpu{0};
  template <typename Fn>
  auto time(Fn&& fn) {
    const auto cpu_start = process_cpu();
    const auto started = std::chrono::steady_clock::now();
    auto result = fn();
    wall += std::chrono::steady_clock::now() - started;
    cpu += process_cpu() - cpu_start;
    return result;
  }
};

// Reports the means per iteration: the wall time, the services' own time and what is left; the
// processor time, the services' share and what is left; the connections the server accepted; the
// reads of the account credential from the Secret Service (each a round of D-Bus calls); and the
// load average at the end of the run.
void report(benchmark::State& state, const Stopwatch& timed, Ms services, Ms services_cpu, int connections,
            std::uint64_t store_reads) {
  const auto n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["wall_ms"] = timed.wall.count() / n;
  state.counters["services_ms"] = services.count() / n;
  state.counters["own_ms"] = (timed.wall - services).count() / n;
  state.counters["cpu_ms"] = timed.cpu.count() / n;
  state.counters["own_cpu_ms"] = (timed.cpu - services_cpu).count() / n;
  state.counters["connections"] = connections / n;
  state.counters["store_reads"] = static_cast<double>(store_reads) / n;
  double load[3] = {};
  if (getloadavg(load, 3) == 3) state.counters["load1"] = load[0];
}

std::uint64_t account_store_reads() { return foundation::credential_store_reads(foundation::bearer_target()); }

// Times what `step` gives its stopwatch, once per iteration in one bench home, and reports the
// proxy's own time apart. `step` answers an error text to end the run.
void run_timed(benchmark::State& state,
               const std::function<std::optional<std::string>(Bench&, std::uint64_t, Stopwatch&)>& step) {
  Bench bench;
  if (!bench.ready_error.empty()) {
    state.SkipWithError(bench.ready_error.c_str());
    return;
  }
  std::uint64_t n = 0;
  Stopwatch timed;
  const auto services_before = bench.proxy.answering_time();
  const std::uint64_t reads_before = account_store_reads();
  const auto services_cpu_before = bench.proxy.cpu_time();
  const int connections_before = bench.proxy.connections();
  for (auto _ : state) {
    if (auto failed = step(bench, ++n, timed)) {
      state.SkipWithError(failed->c_str());
      return;
    }
  }
  report(state, timed, bench.proxy.answering_time() - services_before, bench.proxy.cpu_time() - services_cpu_before,
         bench.proxy.connections() - connections_before, account_store_reads() - reads_before);
}

// A plan of `calls` time.now calls.
std::string plan_of_time_now_calls(std::int64_t calls) {
  std::string plan = R"({"disposition":"requires_tools","toolCalls":[)";
  for (std::int64_t i = 0; i < calls; ++i) {
    if (i > 0) plan += ',';
    plan += R"({"tool":"time.now","args":{},"why":"Read the clock."})";
  }
  return plan + "]}";
}

// One ledger call of time.now as the broker makes it, from its records: the reservation (one
// commit) and the completed receipt (one commit), on the home's own ledger. Its principal is the
// home's own, not the turns', so that its calls count against a rate of their own.
struct LedgerCall {
  broker::DispatchContext context;
  broker::LocalToolDefinition tool = *broker::find_local_tool("time.now");
  std::string principal;
  std::uint64_t n = 0;

  std::string turn_id;  // with the sequence, what the ledger's replay check keys on

  explicit LedgerCall(std::string_view principal_words = "bench ledger principal",
                      std::string turn = "bench-ledger-turn")
      : principal(sha256_hex_text(principal_words)), turn_id(std::move(turn)) {
    context.session_digest_key = [] {
      foundation::SessionDigestKey k;
      k.fill(7);
      return k;
    }();
  }

  Result<void> run() {
    if (context.ledger.path.empty()) context.ledger = ZORVIK_TRY(ledger::open_local_tool_ledger());
    const std::string seed = principal + std::to_string(++n);
    broker::LocalToolInvocation invocation;
    invocation.broker_session_id = "bench-ledger-session";
    invocation.turn_id = turn_id;
    invocation.sequence = static_cast<std::uint32_t>(n);
    invocation.tool_name = "time.now";
    invocation.schema_sha256 = std::string(tool.schema_sha256);
    invocation.nonce = "n-" + sha256_hex_text(seed).substr(0, 32);
    broker::InvocationDigests digests;
    digests.session = sha256_hex_text("session assertion");
    digests.principal = principal;
    digests.envelope = sha256_hex_text("envelope " + seed);
    digests.args = sha256_hex_text("args");
    digests.binding = sha256_hex_text("binding " + seed);
    digests.host_facts = sha256_hex_text("host");
    const std::uint64_t now = now_unix_ms();
    ZORVIK_TRY(broker::reserve_dispatch_authorization(context, invocation, tool, digests, now));
    ZORVIK_TRY(broker::append_dispatch_audit(context, invocation, &tool, digests,
                                             ledger::LocalToolAuditOutcome::completed, now, std::nullopt,
                                             "dispatch_completed"));
    return {};
  }
};

// time.now allows 120 calls a minute to one device in one ledger: each home takes at most this
// many turns' calls (and as many ledger calls of its own principal), and the run moves to a new
// home after that.
constexpr std::int64_t kCallsPerHome = 101;

// The checkpoint sequence in the header of the home's ledger log: SQLite counts it up each time
// the log starts again from its beginning. None while the log has no header yet.
std::optional<std::uint32_t> ledger_log_round(const Bench& bench) {
  std::ifstream log(bench.home.path() / ".zorvik-studio/local-tool-broker/v1/ledger.sqlite3-wal", std::ios::binary);
  unsigned char header[16] = {};
  if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  return static_cast<std::uint32_t>(header[12]) << 24 | static_cast<std::uint32_t>(header[13]) << 16 |
         static_cast<std::uint32_t>(header[14]) << 8 | header[15];
}

// A new ledger's log file grows with every commit until the log first starts again, so each flush
// also writes out the file's new size and blocks; after that, commits overwrite the file in place
// (it keeps its size). Ledger calls of a principal of their own (a rate of their own), untimed,
// until the log has gone round once, so that the timed calls meet the file as a ledger in use has it.
std::optional<std::string> bring_ledger_log_round(const Bench& bench) {
  constexpr int kMostCalls = 110;  // under time.now's 120 a minute for the principal
  LedgerCall warm_up("bench log warm-up principal", "bench-warm-up-turn");
  std::optional<std::uint32_t> first;
  for (int i = 0; i < kMostCalls; ++i) {
    if (auto ran = warm_up.run(); !ran) return "a warm-up ledger call was refused: " + ran.error().code;
    const auto round = ledger_log_round(bench);
    if (!first) first = round;
    if (first && round && *round != *first) return std::nullopt;
  }
  return "the ledger's log did not start again within " + std::to_string(kMostCalls) + " calls";
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Per iteration, turn about in one home: one whole turn whose plan makes state.range(0) time.now
// calls (each must complete), the same turn with one call (when the first has more), and as many
// ledger calls on their own as the first turn made. Reports the long turn's means as run_timed
// does, and the medians over the iterations of: the long turn's own processor time and wall, the
// one-call turn's, each added call's (their difference over the added calls) and a ledger call's,
// which is the added call's baseline, with their ratio. The first home's first turn is timed, as
// a program's first turn after its start is; a later home's is not (a running program meets no
// new home): it opens what the program keeps open from then on (a new ledger and its upgrade,
// kept connections). With state.range(1) set, each home's ledger log has gone round once before
// its first timed turn (bring_ledger_log_round); a new ledger's turns meet a log file that grows.
void BM_WholeTurn(benchmark::State& state) {
  const std::int64_t calls = state.range(0);
  const bool log_gone_round = state.range(1) != 0;
  const std::string plan = plan_of_time_now_calls(calls);
  const bool paired = calls > 1;
  const std::int64_t calls_per_iteration = calls + (paired ? 1 : 0);
  const std::int64_t iterations_per_home = std::max<std::int64_t>(1, (kCallsPerHome - 1) / calls_per_iteration);
  Stopwatch timed;
  Ms services{0};
  Ms services_cpu{0};
  int connections = 0;
  std::uint64_t store_reads = 0;
  std::vector<double> long_cpu, long_wall, short_cpu, added_cpu, ledger_cpu;
  std::optional<Bench> bench;
  std::optional<LedgerCall> ledger_call;
  std::int64_t iterations_here = 0;
  std::int64_t homes = 0;
  std::uint64_t n = 0;
  const auto one_turn = [&](Stopwatch& watch, const std::string& turn_plan,
                            std::size_t expected) -> std::optional<std::string> {
    bench->proxy.script({{turn_plan}, {kRespond}, {kAnswer}});
    auto turn = Bench::turn("bench-turn-" + std::to_string(++n));
    auto result = watch.time([&] {
      return execute_agent_session_turn(std::move(turn),
                                        agent::broker_turn_services(*broker::broker_of(&app::program_services())));
    });
    if (!result) return result.error().code;
    // A refused call (over time.now's rate) also leaves an entry: every one must have run.
    const auto completed = std::count_if(result->receipts.begin(), result->receipts.end(),
                                         [](const Json& r) { return r.value("status", "") == "completed"; });
    if (result->receipts.size() != expected || static_cast<std::size_t>(completed) != expected)
      return "a time.now call did not run";
    return std::nullopt;
  };
  // A turn's own processor time and wall: the proxy's share taken out.
  const auto own_turn = [&](const std::string& turn_plan, std::size_t expected, Stopwatch& total,
                            std::vector<double>& cpu, std::vector<double>* wall) -> std::optional<std::string> {
    Stopwatch one;
    const auto answering_before = bench->proxy.answering_time();
    const auto cpu_before = bench->proxy.cpu_time();
    const int connections_before = bench->proxy.connections();
    const std::uint64_t reads_before = account_store_reads();
    if (auto failed = one_turn(one, turn_plan, expected)) return failed;
    const Ms answering = bench->proxy.answering_time() - answering_before;
    const Ms answering_cpu = bench->proxy.cpu_time() - cpu_before;
    cpu.push_back((one.cpu - answering_cpu).count());
    if (wall == nullptr) return std::nullopt;
    wall->push_back((one.wall - answering).count());
    total.wall += one.wall;
    total.cpu += one.cpu;
    services += answering;
    services_cpu += answering_cpu;
    connections += bench->proxy.connections() - connections_before;
    store_reads += account_store_reads() - reads_before;
    return std::nullopt;
  };
  for (auto _ : state) {
    if (!bench || iterations_here == iterations_per_home) {
      state.PauseTiming();
      ledger_call.reset();
      bench.reset();
      bench.emplace();
      ledger_call.emplace();
      iterations_here = 0;
      std::optional<std::string> failed;
      if (!bench->ready_error.empty()) {
        failed = bench->ready_error;
      } else if (homes++ > 0) {
        Stopwatch untimed;
        failed = one_turn(untimed, kPlanTimeNow, 1);
      }
      if (!failed && log_gone_round) failed = bring_ledger_log_round(*bench);
      state.ResumeTiming();
      if (failed) {
        state.SkipWithError(failed->c_str());
        return;
      }
    }
    if (auto failed = own_turn(plan, static_cast<std::size_t>(calls), timed, long_cpu, &long_wall)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    if (paired) {
      Stopwatch ignored;
      if (auto failed = own_turn(kPlanTimeNow, 1, ignored, short_cpu, nullptr)) {
        state.SkipWithError(failed->c_str());
        return;
      }
      added_cpu.push_back((long_cpu.back() - short_cpu.back()) / static_cast<double>(calls - 1));
    }
    Stopwatch ledger_calls;
    for (std::int64_t i = 0; i < calls; ++i) {
      if (auto ran = ledger_calls.time([&] { return ledger_call->run(); }); !ran) {
        state.SkipWithError(("the ledger call was refused: " + ran.error().code).c_str());
        return;
      }
    }
    ledger_cpu.push_back(ledger_calls.cpu.count() / static_cast<double>(calls));
    ++iterations_here;
  }
  report(state, timed, services, services_cpu, connections, store_reads);
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["log_gone_round"] = log_gone_round ? 1 : 0;
  state.counters["homes"] = static_cast<double>(homes);
  state.counters["median_own_cpu_ms"] = median(long_cpu);
  state.counters["median_own_ms"] = median(long_wall);
  const double ledger = median(ledger_cpu);
  state.counters["median_ledger_call_cpu_ms"] = ledger;
  if (paired) {
    const double added = median(added_cpu);
    state.counters["median_one_call_own_cpu_ms"] = median(short_cpu);
    state.counters["median_added_call_cpu_ms"] = added;
    state.counters["added_call_x_ledger"] = ledger > 0 ? added / ledger : 0;
  }
}
// 1 call: 100 turns in one home; 10 calls: 27 turn pairs in three homes; 50 calls: 15 pairs in
// fifteen homes; the long turns on a new ledger and again on a ledger whose log has gone round.
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Args({1, 0})->Iterations(100)->UseRealTime();
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Args({10, 0})->Iterations(27)->UseRealTime();
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Args({50, 0})->Iterations(15)->UseRealTime();
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Args({10, 1})->Iterations(27)->UseRealTime();
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Args({50, 1})->Iterations(15)->UseRealTime();

// The turn core's pin of a turn to its backend, written before the turn runs, in the folder
// the turn's evidence goes to.
void BM_BackendPin(benchmark::State& state) {
  run_timed(state, [](Bench&, std::uint64_t n, Stopwatch& timed) -> std::optional<std::string> {
    auto pinned = timed.time([&] {
      return agent::write_runtime_backend_pin("bench-pin-" + std::to_string(n), "bench-session", std::nullopt,
                                              std::nullopt);
    });
    if (!pinned) return pinned.error().message;
    return std::nullopt;
  });
}
BENCHMARK(BM_BackendPin)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Admission alone: the native authority (with its account check), the request grant minted
// under the standing grant, and the admission's audit lines.
void BM_Admission(benchmark::State& state) {
  run_timed(state, [](Bench&, std::uint64_t n, Stopwatch& timed) -> std::optional<std::string> {
    const AgentSessionTurn turn = Bench::turn("bench-admit-" + std::to_string(n));
    StopSignal stop;
    return timed.time([&]() -> std::optional<std::string> {
      auto authority = acquire_turn_authority(platform::Clock::now() + std::chrono::seconds(600), stop);
      if (!authority) return authority.error().error.code;
      const auto authorized =
          authorize_turn_request(*authority, turn.provenance, turn.turn_id, turn.prompt, now_unix_ms());
      const auto audited = audit_turn_authorization(*authority, turn.provenance, turn.turn_id, authorized);
      if (!audited) return audited.error().code;
      return std::nullopt;
    });
  });
}
BENCHMARK(BM_Admission)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The context stage of a turn (the lexical build and its rendering).
void BM_ContextStage(benchmark::State& state) {
  Bench bench;
  const SecretString credential(std::string("bearer-token-0123456789abcdef"));
  for (auto _ : state) {
    auto context = build_turn_instruction_context("What time is it?", &credential);
    if (!context.outcome) {
      state.SkipWithError(context.outcome.error().error.code.c_str());
      return;
    }
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_ContextStage)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// One model call through the turn's native client over TLS, the proxy answering at once; the
// client is built once for the run, as a turn builds one for its calls.
void BM_NativeModelCall(benchmark::State& state) {
  std::shared_ptr<const model::ModelClient> client;
  run_timed(state, [&client](Bench& bench, std::uint64_t, Stopwatch& timed) -> std::optional<std::string> {
    if (!client) {
      auto built = build_native_model_client(SecretString(std::string("bearer-token-0123456789abcdef")));
      if (!built) return built.error().code;
      client = *built;
    }
    bench.proxy.script({{kRespond}});
    model::ModelRequest request;
    request.system = "You are a benchmark.";
    request.user = "Reflect.";
    request.role = model::ModelRole::Brenn;
    const bool answered = timed.time([&] {
      model::ModelCall call = client->call(request);
      auto outcome = call.wait();
      return outcome && *outcome;
    });
    if (!answered) return "the model call failed";
    return std::nullopt;
  });
}
BENCHMARK(BM_NativeModelCall)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
