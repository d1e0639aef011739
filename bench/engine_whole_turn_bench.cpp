// The engine's, the broker's and the evidence's own time in one whole turn through the engine's
// entry: admission (the web API's account check, the standing grant, the minted request grant
// and their audit lines), the instruction context, the signed accepted record, a plan of one
// time.now, its typed call through the broker and ledger, the reflection, the answer and the
// signed terminal record. The model proxy and the web API are one loopback TLS server that
// answers at once; the time it spends answering (a request read in full to its answer sent) is
// the services' own time and is subtracted, and so is the processor time its threads spend on
// handshakes and answers from the process's own. Beside it, the parts of a turn timed on their
// own: admission, the context stage and one model call through the native client. Each timed run
// also reports the connections the server accepted per iteration and the load average.
// Run inside a private session, since the account credential lives in the Secret Service:
//   HOME=$(mktemp -d) tests/with-session.sh build/bench/engine_whole_turn_bench
// The evidence and the ledger sync their files and folders, so the figures depend on the disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/tool_table.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/agent/broker_services.h"
#include "core/agent/runtime_backend.h"
#include "core/broker/broker.h"
#include "core/engine/commitment.h"
#include "core/engine/instruction_context.h"
#include "core/engine/turn_authority.h"
#include "core/engine/turn_entry.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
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

void BM_WholeTurn(benchmark::State& state) {
  run_timed(state, [](Bench& bench, std::uint64_t n, Stopwatch& timed) -> std::optional<std::string> {
    bench.proxy.script({{kPlanTimeNow}, {kRespond}, {kAnswer}});
    auto turn = Bench::turn("bench-turn-" + std::to_string(n));
    auto result = timed.time([&] {
      return execute_agent_session_turn(std::move(turn),
                                        agent::broker_turn_services(*broker::broker_of(&app::program_services())));
    });
    if (!result) return result.error().code;
    // A refused call (time.now allows 120 calls a minute) also leaves an entry.
    if (result->receipts.size() != 1 || result->receipts.front().value("status", "") != "completed")
      return "the time.now call did not run";
    return std::nullopt;
  });
}
// Fewer turns than time.now's 120 calls a minute, so that every turn's call runs.
BENCHMARK(BM_WholeTurn)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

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
