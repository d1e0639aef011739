// The voice session from the real overlay page: the page opens a session to a loopback relay
// over TLS and starts the microphone on a real sound server's sine source; the relay hears the
// audio and its own frame comes back to the page as "zorvik:voice-event".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/desktop_session.h"
#include "support/fake_voice_relay.h"
#include "support/pulse_daemon.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string voice_call(const std::string& name, const std::string& args) {
  return "window.__ZORVIK__.core.invoke(" + json(name).dump() + ", " + args +
         ").then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));";
}

TEST(DesktopVoice, ThePageStreamsTheMicrophoneToTheRelayAndHearsItsFrames) {
  PulseDaemon pulse(PulseDaemon::Input::sine);
  FakeVoiceRelay relay([](RelayConnection& c) {
    // The first appends of the microphone's audio, then the relay speaks.
    for (int i = 0; i < 3; ++i) c.read_frame(60s);
    c.send_text(R"({"type":"response.audio.delta"})");
    c.read_until_close(120s);
  });
  TrustedCa ca(relay.ca_pem());
  ScopedEnv relay_url("ZORVIK_REALTIME_RELAY_URL", relay.url());
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  s.run_sync(
      "window.__voice = []; window.__ZORVIK__.event.listen('zorvik:voice-event', e => "
      "window.__voice.push(e.payload)); return true;");
  const json opened =
      s.run_async(voice_call("voice_session_open", "{opts: {bearer_token: 'tok_0123456789abcdefghij'}}"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string id = opened["value"]["session_id"];
  EXPECT_EQ(opened["value"]["relay_url"], relay.url() + "?model=gpt-realtime");
  const json started = s.run_async(voice_call("voice_mic_start", json{{"sessionId", id}}.dump()));
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["value"]["native_sample_rate"], 48000);

  EXPECT_TRUE(s.wait_for("return window.__voice.length >= 1;"));
  const json events = s.run_sync("return window.__voice;");
  EXPECT_EQ(events.at(0), (json{{"session_id", id},
                                {"kind", "text"},
                                {"text", R"({"type":"response.audio.delta"})"},
                                {"bytes_b64", nullptr}}));
  const auto frames = relay.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[0].payload.starts_with(R"({"type":"input_audio_buffer.append","audio":")"));
  EXPECT_EQ(frames[0].payload.size(), std::string(R"({"type":"input_audio_buffer.append","audio":""})").size() + 1280);

  EXPECT_EQ(s.run_async(voice_call("voice_mic_stop", json{{"sessionId", id}}.dump()))["ok"], true);
  EXPECT_EQ(s.run_async(voice_call("voice_session_close", json{{"sessionId", id}}.dump())),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(relay.wait_ended(1, 30s));
}

}  // namespace
}  // namespace zorvik::test
