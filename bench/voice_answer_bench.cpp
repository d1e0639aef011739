// The owner's wait for the assistant's voice: from the release of Alt+Space to the first sample
// of the answer at the speakers, beside the relay stand-in's own answer time (from the commit it
// received to its first audio out), turn about in one run of the whole application: a private X
// server, the real overlay page, a real sound server (a pipe source fed the owner's voice, a null
// sink whose monitor is recorded) and a loopback voice relay over real TLS. What lies between the
// two is ours: the key's way to the page, the microphone's stop, the commit, the relay's frames
// to the page and the page's hand-over to the playback. Run it in the tests' private session
// (tests/with-session.sh), which has the keyring the account's token is kept in.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/local_tool_credentials.h"
#include "support/desktop_session.h"
#include "support/fake_voice_relay.h"
#include "support/loopback_tls_server.h"
#include "support/pulse_daemon.h"
#include "support/test_support.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 10 ms of a quiet hum into the pipe source, as a microphone delivers it.
bool hum(test::PulseDaemon& pulse, std::size_t& at) {
  std::vector<float> piece;
  for (std::size_t k = at; k < at + 480; ++k) {
    const auto v =
        static_cast<float>(0.2 * std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(k) / 48000.0));
    piece.push_back(v);
    piece.push_back(v);
  }
  at += 480;
  return pulse.feed(piece);
}

// The first frame from `from` on whose left sample is above a whisper, or none.
std::optional<std::size_t> first_loud(const std::vector<float>& stereo, std::size_t from) {
  for (std::size_t k = from; 2 * k < stereo.size(); ++k)
    if (std::fabs(stereo[2 * k]) > 0.02f) return k;
  return std::nullopt;
}

}  // namespace

int main() {
  constexpr int kRounds = 9;
  test::PulseDaemon pulse(test::PulseDaemon::Input::pipe, test::PulseDaemon::Output::null_sink);
  test::RelayAnswer answer;
  answer.tone_seconds = 0.3;
  test::FakeVoiceRelay relay([&](test::RelayConnection& c) { c.answer_turns(answer, 120s); });
  test::TrustedCa ca(relay.ca_pem());
  test::ScopedEnv relay_url("ZORVIK_REALTIME_RELAY_URL", relay.url());
  test::ScopedEnv no_semantic("ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1");
  if (!foundation::save_account_credential("tenant-bench", "bearer-token-0123456789abcdef")) {
    std::fprintf(stderr, "the account's token could not be stored: run in tests/with-session.sh\n");
    return 1;
  }
  test::DesktopSession s;
  std::filesystem::create_directories(s.home() / ".zorvik-studio");
  test::write_private_file(s.home() / ".zorvik-studio" / "profile.json",
                           R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
                           R"("savedAt":null,"fullControlGranted":true,"fullControlGrantedAt":null,"version":1})");
  if (!s.start({}) || !s.wait_for("return !!document.getElementById('talk');")) {
    std::fprintf(stderr, "the overlay did not open\n");
    return 1;
  }
  const auto env = s.app_env();
  const auto key = [&](const char* action) {
    return test::run_process({"/usr/bin/xdotool", action, "alt+space"}, {.env = env}).exit_code == 0;
  };

  std::vector<double> ours, relays, totals;
  std::size_t fed = 0;
  for (int round = 0; round < kRounds; ++round) {
    test::MonitorRecording monitor(pulse);
    if (!key("keydown") || !s.wait_for("return !document.getElementById('voice-level').hidden;", 30)) break;
    for (int i = 0; i < 30; ++i) {
      if (!hum(pulse, fed)) break;
      std::this_thread::sleep_for(10ms);
    }
    // The speech has ended: the release, and where the monitor's recording stands at it.
    const std::size_t at_release = monitor.frames_so_far();
    const auto released = Clock::now();
    if (!key("keyup") || !relay.wait_turns(static_cast<std::size_t>(round) + 1, 60s)) break;
    if (!s.wait_for("return document.getElementById('voice-state').textContent === '';", 30)) break;
    std::this_thread::sleep_for(100ms);
    const auto heard = first_loud(monitor.stop(), at_release);
    if (!heard) break;
    const test::HeardTurn turn = relay.turns().back();
    const double total = static_cast<double>(*heard - at_release) / 48.0;
    const double relay_ms = std::chrono::duration<double, std::milli>(turn.first_answer_audio - turn.committed).count();
    const double to_commit = std::chrono::duration<double, std::milli>(turn.committed - released).count();
    totals.push_back(total);
    relays.push_back(relay_ms);
    ours.push_back(total - relay_ms);
    std::printf("round %d: release to first answer sample %.1f ms (release to commit %.1f ms), relay %.2f ms\n", round,
                total, to_commit, relay_ms);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  if (totals.size() != static_cast<std::size_t>(kRounds)) {
    std::printf("only %zu of %d rounds completed\n", totals.size(), kRounds);
    return 1;
  }
  const double relay_median = median(relays);
  std::printf("release to first answer sample at the sink: median %.1f ms over %d rounds\n", median(totals), kRounds);
  std::printf("the relay stand-in's own answer time: median %.2f ms\n", relay_median);
  std::printf("ours (the difference): median %.1f ms; ratio to the relay's %.0f\n", median(ours),
              relay_median > 0 ? median(totals) / relay_median : 0.0);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
