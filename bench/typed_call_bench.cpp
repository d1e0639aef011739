// One tool call through the typed call entry, as the turn loop makes it: time.now with empty
// arguments, 2000 calls, median and 99th percentile; beside it the parts the entry adds to the
// ledger's own cycle (opening the ledger, pinning this program file, the catalogue lookups, the
// call's digests). Compare with ledger_bench's BM_OpenReservationAndReceipt, the ledger's raw
// cycle of the same call.
// Run: build/bench/typed_call_bench (the ledger lives in a temporary home on the build's disk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/typed_call.h"
#include "core/broker/records.h"
#include "core/ledger/ledger_store.h"
#include "core/toolkit/host_pin.h"

// The program's tools are in place before the first measured call, as after the program's entry.
static const bool kProgramToolsInstalled = (zorvik::app::install_program_tools(), true);

namespace {

using namespace zorvik;

constexpr int kCalls = 2000;
// time.now allows 120 calls a minute to one admission authority; each actor makes fewer.
constexpr int kCallsPerActor = 100;

struct Home {
  std::filesystem::path path;
  Home() {
    const char* base = std::getenv("ZORVIK_BENCH_DIR");
    std::string pattern =
        (std::filesystem::path(base != nullptr ? base : "/tmp") / "zorvik-typed-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (path / "xdg").c_str(), 1);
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

// The call context of the n-th turn, each with one time.now call.
broker::CallContext time_now_context(int n) {
  const std::uint64_t now = now_unix_ms();
  broker::CallContext context;
  context.scope.tenant_id = "tenant-bench";
  context.scope.actor_id = "actor-" + std::to_string(n / kCallsPerActor);
  context.scope.device_id = "device-bench";
  context.scope.session_assertion_sha256 = sha256_hex_text("assertion");
  context.scope.authenticated_at_ms = now - 1000;
  context.scope.expires_at_ms = now + 200000;
  context.privacy_key = [] {
    foundation::SessionDigestKey k;
    k.fill(7);
    return k;
  }();
  context.broker_session_id = "broker-session";
  context.turn_id = "turn-" + std::to_string(n);
  return context;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The whole entry, 2000 calls in one run, each timed on its own.
void BM_TypedTimeNow(benchmark::State& state) {
  home();
  static int next = 0;
  const Json args = Json::object();
  for (auto _ : state) {
    std::vector<double> micros;
    micros.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const broker::CallContext context = time_now_context(next++);
      const auto start = std::chrono::steady_clock::now();
      auto result =
          broker::run_planned_call(*broker::broker_of(&app::program_services()), context, 1, "time.now", args);
      const auto took = std::chrono::steady_clock::now() - start;
      if (!result) {
        state.SkipWithError((result.error().code + ": " + result.error().message).c_str());
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["calls"] = kCalls;
  }
}
BENCHMARK(BM_TypedTimeNow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The parts the entry adds, one at a time.
void BM_OpenLedger(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(ledger::open_local_tool_ledger());
}
BENCHMARK(BM_OpenLedger)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HostPin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(toolkit::establish_read_only_host_pin());
}
BENCHMARK(BM_HostPin)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CatalogueLookups(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(broker::find_local_tool("time.now"));
    benchmark::DoNotOptimize(broker::tool_schema_sha256("time.now"));
  }
}
BENCHMARK(BM_CatalogueLookups)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InvocationDigests(benchmark::State& state) {
  const broker::CallContext context = time_now_context(0);
  const auto invocation = broker::build_typed_invocation(context.broker_session_id, context.turn_id, 1, "time.now",
                                                         Json::object(), now_unix_ms());
  const std::string host = sha256_hex_text("host");
  for (auto _ : state) {
    benchmark::DoNotOptimize(broker::take_invocation_digests(context.privacy_key, context.scope, *invocation, host));
  }
}
BENCHMARK(BM_InvocationDigests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
