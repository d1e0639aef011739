// One owner reply's broker path against one tool call, rounds interleaved so that both see the same
// load: the reply's reservation (request grant minted and verified, the pairing checked, intent and
// claim stored, the audit event) and its completed receipt, with a send that returns at once,
// against a whole `time.now` call through `broker::run_planned_call`. Target ratio <= 1.5.
// Times are medians in milliseconds; the load average is shown.
// Run: build/bench/channel_reply_bench (a home under /tmp, removed at the end).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/tool_table.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/channels/channel_reply.h"
#include "core/channels/telegram.h"
#include "process_timing.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using bench::median;
using bench::ms_since;

constexpr int kCallsPerActor = 10;
// Below the 32 replies a minute one pairing may send.
constexpr int kRepliesPerPairing = 30;

bench::ScratchHome& scratch() {
  static bench::ScratchHome s("zorvik-channel-reply-bench");
  return s;
}

bool pair(int generation) {
  channels::TelegramConfig config;
  config.botUsername = "benchbot";
  config.ownerChatId = 4242;
  config.ownerUserId = 9001;
  config.bindingGeneration = "bench-generation-" + std::to_string(generation);
  config.enabled = true;
  return channels::save_telegram_config(config).has_value();
}

bool reply_once(int generation, int n) {
  const channels::ChannelReplyRequest request{authority::RequestIngress::paired_telegram,
                                              "telegram:9001",
                                              "bench-generation-" + std::to_string(generation),
                                              std::to_string(n),
                                              "what time is it?",
                                              "quick",
                                              "It is noon."};
  auto reservation = channels::deliver_channel_reply(bench::published_standing_grant().tenantId, request);
  if (!reservation) {
    std::fprintf(stderr, "reply: %s: %s\n", reservation.error().code.c_str(), reservation.error().message.c_str());
    return false;
  }
  auto sent = channels::send_reserved_channel_reply(std::move(*reservation), [](std::stop_token) {
    channels::ChannelSendReport report;
    report.accepted = 1;
    return report;
  });
  if (!sent) std::fprintf(stderr, "reply: %s: %s\n", sent.error().code.c_str(), sent.error().message.c_str());
  return sent.has_value();
}

bool time_now_call(int n) {
  auto result = broker::run_planned_call(*broker::broker_of(&app::program_services()),
                                         bench::granted_call_context(n, kCallsPerActor), 1, "time.now", Json::object());
  return result && std::holds_alternative<broker::CallResult>(*result);
}

void Reply(benchmark::State& state) {
  scratch();
  bench::published_standing_grant();
  int generation = 0;
  int next = 0;
  for (auto _ : state) {
    if (!pair(++generation)) {
      state.SkipWithError("pairing failed");
      return;
    }
    std::vector<double> reply_ms, call_ms;
    for (int round = 0; round < kRepliesPerPairing; ++round) {
      auto start = Clock::now();
      if (!reply_once(generation, next)) {
        state.SkipWithError("reply failed");
        return;
      }
      reply_ms.push_back(ms_since(start));
      start = Clock::now();
      if (!time_now_call(next++)) {
        state.SkipWithError("time.now failed");
        return;
      }
      call_ms.push_back(ms_since(start));
    }
    state.counters["reply_ms"] = median(reply_ms);
    state.counters["time_now_ms"] = median(call_ms);
    state.counters["ratio"] = median(reply_ms) / median(call_ms);
    state.counters["load"] = load_average();
  }
}
BENCHMARK(Reply)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
