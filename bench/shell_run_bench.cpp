// /bin/true three ways, side by side in one run: a plain posix_spawn and waitpid, the shell
// runner (run_shell_command: environment snapshot, supervisor, suspended start, tree end, output
// keeping) and the whole shell.run call through the typed call entry (gates, ledger reservation
// and receipt, the runner thread). Rounds are interleaved so that all three see the same load;
// actors rotate, since shell.run admits 60 calls a minute to one admission authority. Times are
// medians in milliseconds; the load average is shown.
// Run: build/bench/shell_run_bench (a home under /tmp, removed at the end).
//
// Measured 2026-12-16 on the shared 8-processor machine, load average 11.1-11.5 (medians of 40
// rounds, ms): plain 11.3, runner 37.2 (+25.8: two forks of this large process, the supervisor's
// and the command's, the placement hand-over, the supervisor's end of the tree and its reaping),
// call 66.0 (+28.9: gates, the ledger's reservation and receipt with synchronous commits, the
// runner thread). No 100 ms stop-check slice shows: the end of a run is reported, not polled.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/standing_grant.h"
#include "core/broker/broker.h"
#include "core/foundation/device_identity.h"
#include "core/shell/runner.h"

extern char** environ;

namespace {

using namespace zorvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerActor = 50;

struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = "/tmp/zorvik-shell-bench-XXXXXX";
    path = mkdtemp(pattern.data());
    setenv("HOME", (path / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (path / "xdg").c_str(), 1);
    fs::create_directories(path / "home");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const authority::StandingGrantRecord& standing_grant() {
  static const authority::StandingGrantRecord grant = [] {
    scratch();
    auto identity = device_identity::ensure_device_identity();
    if (!identity) std::abort();
    authority::StandingGrantRecord r;
    r.tenantId = "tenant-bench";
    r.deviceId = identity->device_id;
    r.grantId = "0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53";
    r.generation = 1;
    r.tombstoneGeneration = 0;
    r.scopes = {"routine.local"};
    r.issuedAtMs = now_unix_ms() - 1000;
    authority::sign_standing_grant(r, *identity);
    auto path = authority::standing_grant_path();
    auto bytes = authority::write_standing_grant(r);
    if (!path || !authority::ensure_authorization_directories(*path) || !bytes ||
        !authority::write_standing_grant_file(*path, *bytes, false))
      std::abort();
    return r;
  }();
  return grant;
}

broker::CallContext call_context(int n) {
  const std::uint64_t now = now_unix_ms();
  broker::CallContext context;
  context.standing_grant = standing_grant();
  context.scope.tenant_id = standing_grant().tenantId;
  context.scope.actor_id = "actor-" + std::to_string(n / kCallsPerActor);
  context.scope.device_id = standing_grant().deviceId;
  context.scope.session_assertion_sha256 = sha256_hex_text("assertion");
  context.scope.authenticated_at_ms = now - 1000;
  context.scope.expires_at_ms = now + 200000;
  context.privacy_key = [] { SessionDigestKey k; k.fill(7); return k; }();
  context.broker_session_id = "broker-session";
  context.turn_id = "turn-" + std::to_string(n);
  return context;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void plain_spawn() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

void runner() {
  auto outcome = shell::run_shell_command({.command = "/bin/true"});
  if (!outcome || outcome->exit_code != 0) std::abort();
}

void tool_call(int n) {
  auto result = broker::run_planned_call(call_context(n), 1, "shell.run", Json{{"command", "/bin/true"}});
  if (!result) {
    std::fprintf(stderr, "shell.run: %s: %s\n", result.error().code.c_str(), result.error().message.c_str());
    std::abort();
  }
  const auto* done = std::get_if<broker::CallResult>(&*result);
  if (done == nullptr || done->output.value("exitCode", -1) != 0) std::abort();
}

void Compare(benchmark::State& state) {
  static int next_call = 0;
  for (auto _ : state) {
    std::vector<double> plain, run, call;
    for (int round = 0; round < 40; ++round) {
      auto start = Clock::now();
      plain_spawn();
      plain.push_back(ms_since(start));
      start = Clock::now();
      runner();
      run.push_back(ms_since(start));
      start = Clock::now();
      tool_call(next_call++);
      call.push_back(ms_since(start));
    }
    state.counters["plain_ms"] = median(plain);
    state.counters["runner_ms"] = median(run);
    state.counters["call_ms"] = median(call);
    state.counters["runner_over_plain_ms"] = median(run) - median(plain);
    state.counters["call_over_runner_ms"] = median(call) - median(run);
    state.counters["load"] = load_average();
  }
}
BENCHMARK(Compare)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
