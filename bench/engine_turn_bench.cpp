// The engine's own cost of one turn without the model and the broker: commitment (the signed
// accepted record written once and read back), the model client built, a scripted loop that
// logs plan, reflect and respond calls, and the turn end (the signed terminal record). The
// evidence writes sync the file and its folder, so the figure depends on the disk.
// Run: build/bench/engine_turn_bench (the evidence lives in a temporary home on the build's disk).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "core/engine/commitment.h"
#include "core/engine/evidence_files.h"
#include "core/foundation/device_identity.h"

namespace {

using namespace zorvik;
using namespace zorvik::engine;

struct BenchHome {
  std::filesystem::path home;
  foundation::DeviceIdentity identity;
  BenchHome() {
    home = std::filesystem::temp_directory_path() / ("zorvik-engine-bench-" + std::to_string(now_unix_ms()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    identity = *foundation::ensure_device_identity();
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  AcceptedInputs inputs(std::string turn_id) const {
    AcceptedInputs in;
    in.turn_id = std::move(turn_id);
    in.session_id = "bench-session";
    in.prompt = "What time is it?";
    in.accepted_context = "rendered context";
    in.tenant_id = "tenant";
    in.actor_id = "actor";
    in.device_id = identity.device_id;
    in.session_assertion_sha256 = std::string(64, 'c');
    in.authority_expires_at_ms = now_unix_ms() + 600000;
    in.max_successful_model_phases = kNoModelLimit;
    in.max_model_calls = kNoModelLimit;
    return in;
  }
};

std::expected<TurnLoopResult, TurnFailure> scripted_loop(TurnHandOff& turn) {
  for (const char* purpose : {"plan", "reflect", "respond"}) {
    auto index = begin_model_call(turn.log, purpose, turn.role, kNoModelLimit, kNoModelLimit);
    if (!index) return std::unexpected(index.error());
    ModelResponse response;
    response.text = R"({"ok":true})";
    response.provider_model = "gpt-bench";
    response.provider_reported = true;
    response.role = turn.role;
    if (auto ok = check_model_trace(turn.log, *index, turn.role, response); !ok) return std::unexpected(ok.error());
    if (auto ok = label_model_call_outcome(turn.log, "accepted", true, kNoModelLimit); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return TurnLoopResult{.reply = "It is 10:00."};
}

void BM_CommittedTurn(benchmark::State& state) {
  BenchHome env;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto committed = commit_accepted_turn(env.inputs("bench-turn-" + std::to_string(++n)));
    if (!committed) {
      state.SkipWithError(committed.error().code.c_str());
      break;
    }
    context::InstructionContext context;
    StopChannel channel = StopChannel::make();
    TurnEndContext end;
    end.stop = &channel.signal;
    end.seal_before_commit = false;
    end.started = std::chrono::steady_clock::now();
    CommittedTurnInputs in{assemble_turn_prompt("What time is it?"),
                           TurnInstructionContext{{}, context, std::string("rendered context"), "rendered context"},
                           SecretString(std::string("bearer-token"))};
    auto result = run_committed_turn(std::move(*committed), std::move(in), end, scripted_loop);
    if (!result) {
      state.SkipWithError(result.error().code.c_str());
      break;
    }
  }
}
BENCHMARK(BM_CommittedTurn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AcceptedRecordOnly(benchmark::State& state) {
  BenchHome env;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto written = persist_accepted_record(env.inputs("bench-accepted-" + std::to_string(++n)));
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_AcceptedRecordOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
