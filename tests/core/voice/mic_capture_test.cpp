// The microphone: the callback's arithmetic on blocks handed to it (mixdown, resampling, framing,
// PCM16, pause), then the capture commands against a real PulseAudio server (a sine source, a
// pipe source fed a ramp, no source, no server), and end to end into a session to the loopback
// relay, STOP ALL in the middle of a capture among them.
#include "core/voice/mic_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/voice/voice_session.h"
#include "core/voice/voice_support.h"
#include "support/fake_voice_relay.h"
#include "support/pulse_daemon.h"

namespace zorvik::voice {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::refusal;
using zorvik::test::PulseDaemon;

// Output sample i reads the input at position i / ratio and interpolates between its two
// neighbours. For {0, 3} at ratio 3 the positions are 0, 1/3, 2/3, 1, 4/3 and 5/3: the first four
// give 0, 1, 2, 3, and the two past the last input sample hold 3 instead of extrapolating or
// reading beyond the end. An empty input gives an empty output.
TEST(MicResample, LinearFromPositionZeroRepeatingTheLastSample) {
  const struct {
    std::vector<float> in;
    float ratio;
    std::vector<float> out;
  } cases[] = {
      {{0.0f, 1.0f}, 1.5f, {0.0f, 0.6666667f, 1.0f}},       {{0.0f, 3.0f}, 3.0f, {0.0f, 1.0f, 2.0f, 3.0f, 3.0f, 3.0f}},
      {{0.0f, 1.0f, 2.0f, 3.0f}, 0.5f, {0.0f, 2.0f}},       {{}, 0.5f, {}},
      {{0.25f, -0.5f, 0.75f}, 1.0f, {0.25f, -0.5f, 0.75f}},
  };
  for (const auto& c : cases) {
    const auto got = resample_linear(c.in, c.ratio);
    // The size must stop the test when it differs, because the loop below indexes c.out by
    // positions of got.
    ASSERT_EQ(got.size(), c.out.size()) << c.ratio;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.ratio << " at " << i;
  }
  // 441 × 24000 / 44100 is exactly 240, but the ratio is a rounded float, so the product may land
  // a hair beside 240. The length must still come out as 240, or 10 ms blocks at 44.1 kHz would
  // drift against the 480-sample frames.
  EXPECT_EQ(resample_linear(std::vector<float>(441, 0.1f), 24000.0f / 44100.0f).size(), 240u);
}

// The scale is 32767 in both directions, so -1.0 and anything below it give -32767 and not -32768.
// 0.5 × 32767 is 16383.5, which rounds away from zero to 16384, and -0.5 mirrors it. NaN needs its
// own answer, 0, since converting it to an integer is undefined in C++.
TEST(MicPcm16, ClampedScaledAndRoundedHalfAwayFromZeroLittleEndian) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
               {1.0f, 32767}, {-1.0f, -32767}, {0.0f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;
  const std::vector<float> two{0.5f, -1.0f};  // 0x4000, 0x8001
  // The explicit length of 4 is needed because the literal begins with a zero byte, where a plain
  // C string would already end. 16384 is 0x4000 and goes out as 00 40; -32767 is 0x8001 and goes
  // out as 01 80.
  EXPECT_EQ(pcm16_base64(two), base64::encode(std::string("\x00\x40\x01\x80", 4), base64::Form::standard));
}

// The error is sorted by its wording, and the case of the letters matters: "not authorized" asks
// for permission, while "Not Authorized" falls through to audio_failed with the client's text kept
// after the build_input_stream prefix.
TEST(MicStreamOpen, ARefusalOfTheSoundClientAsksForPermissionAndAnyOtherFailureIsAudioFailed) {
  const std::string permission =
      "permission_required: The sound server refused the microphone. Check that it is not muted or blocked in the "
      "sound server's input settings (Settings → Sound → Input, or the Input Devices tab of the volume control), then "
      "try again.";
  const struct {
    const char* text;
    std::string reported;
  } cases[] = {
      {"Access denied", permission},
      {"no permission for this source", permission},
      {"not authorized", permission},
      {"Permission denied by policy", permission},
      {"Connection refused", "audio_failed: build_input_stream: Connection refused"},
      {"Not Authorized", "audio_failed: build_input_stream: Not Authorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvik::test::outcome(stream_open_error(c.text)), c.reported) << c.text;
}

// The expected counts follow from the chain of mixdown, resampling to 24 kHz and cutting into
// frames of 480 samples. 44.1 kHz shows it: a block of 441 samples becomes 240, four blocks become
// 960, and that is two whole frames.
struct CallbackCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t block;  // samples per block, all channels
  int blocks;
  // Counted after the mixdown and before the resampling, so at the device's rate but per channel:
  // a stereo block of 1920 samples adds 960. A block of 5 stereo samples adds 2, the odd fifth
  // having no partner.
  std::uint64_t samples_captured;
  // Whole frames only. A remainder shorter than 480 samples at 24 kHz sends nothing, as the block
  // of 5 samples shows.
  std::uint64_t frames;
};

TEST(MicCallbackBlocks, EachRateMixesResamplesAndFramesAsTheDeviceDelivers) {
  const CallbackCase cases[] = {
      {"48 kHz stereo, 10 ms blocks", 48000, 2, 1920, 4, 4 * 960, 4},
      {"44.1 kHz mono", 44100, 1, 441, 4, 4 * 441, 2},
      {"16 kHz mono", 16000, 1, 160, 4, 4 * 160, 2},
      {"24 kHz mono passes one for one", 24000, 1, 480, 3, 3 * 480, 3},
      {"a stereo block of 5 samples", 48000, 2, 5, 1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback and the test share the counters and the pause switch, which is how the test can
    // read and steer a callback it has already handed them to.
    auto counters = std::make_shared<MicCounters>();
    auto paused = std::make_shared<MicPause>();
    std::vector<std::string> frames;
    MicCallback callback(c.rate, c.channels, counters, paused, [&](std::string frame) {
      frames.push_back(std::move(frame));
      return true;
    });
    std::vector<float> block(c.block);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 7) / 10.0f;
    for (int b = 0; b < c.blocks; ++b) callback.on_samples(block);
    EXPECT_EQ(counters->samples_captured.load(), c.samples_captured);
    EXPECT_EQ(counters->frames_sent.load(), c.frames);
    EXPECT_EQ(frames.size(), c.frames);
    // A frame is 480 samples of two bytes, 960 bytes, which base64 turns into 960 / 3 × 4 = 1280
    // characters without padding.
    for (const auto& frame : frames) EXPECT_EQ(frame.size(), 1280u);
    // Only the 24 kHz mono case passes samples through unmixed and unresampled, so only there can
    // the frame be compared with the block itself. Its block holds 480 samples, exactly one frame.
    if (c.rate == 24000 && !frames.empty()) {
      EXPECT_EQ(frames[0], pcm16_base64(std::span(block).first(480)));
    }
  }
}

// The sink's return value says whether it took the frame, and frames_sent follows that answer. A
// paused capture still consumes the device's audio, so samples_captured keeps rising while nothing
// reaches the sink.
TEST(MicCallbackBlocks, PausedBlocksAreCountedButTheirFramesDroppedAndAFullBacklogDropsNewFrames) {
  auto counters = std::make_shared<MicCounters>();
  auto paused = std::make_shared<MicPause>(true);
  int taken = 0;
  bool room = true;
  MicCallback callback(48000, 2, counters, paused, [&](std::string) {
    if (room) ++taken;
    return room;
  });
  const std::vector<float> block(1920, 0.25f);
  for (int i = 0; i < 3; ++i) callback.on_samples(block);
  EXPECT_EQ(counters->samples_captured.load(), 3u * 960);
  EXPECT_EQ(counters->frames_sent.load(), 0u);
  EXPECT_EQ(counters->level.load(), 0.0f);
  paused->set(false);
  callback.on_samples(block);
  // One frame after three paused blocks: each block of 960 samples per channel makes a full frame
  // of 480, and the three made during the pause must not be sent late once it is lifted.
  EXPECT_EQ(counters->frames_sent.load(), 1u);
  // The meter shows the last frame's loudest sample, and nothing while paused.
  EXPECT_FLOAT_EQ(counters->level.load(), 0.25f);
  paused->set(true);
  callback.on_samples(block);
  EXPECT_EQ(counters->level.load(), 0.0f);
  paused->set(false);
  room = false;
  callback.on_samples(block);
  // The sink refused this frame for want of room, so the count stays at the one frame taken
  // before. A counter raised ahead of the sink's answer would read 2 here.
  EXPECT_EQ(counters->frames_sent.load(), 1u);
  EXPECT_EQ(taken, 1);
}

// The pause must be a barrier and not just a flag. When set(true) returns, a frame being handed
// over has either been counted already or will not be sent, so the count read right after it must
// equal the final one, although nine more frames of the same block were still to come.
TEST(MicCallbackBlocks, OnceAPauseReturnsNoFrameIsSentAfterIt) {
  auto counters = std::make_shared<MicCounters>();
  auto paused = std::make_shared<MicPause>();
  std::atomic<bool> pause_returned{false};
  std::atomic<std::uint64_t> sent_when_paused{0};
  std::thread pauser;
  // The owner pauses while the first frame of a long block is being handed over, as the pause may
  // land while the device hands over a block of seconds.
  MicCallback callback(24000, 1, counters, paused, [&](std::string) {
    // The sink runs once per frame, but the thread is not joinable only on the first call, so one
    // pauser is started, in the middle of the first handover.
    if (!pauser.joinable()) {
      pauser = std::thread([&] {
        paused->set(true);
        sent_when_paused = counters->frames_sent.load();
        pause_returned = true;
      });
      // The handover is held open so that the pause really overlaps it; otherwise all ten frames
      // could pass before the new thread runs. The limit of 200 ms is needed because set(true) may
      // itself be waiting for this handover to end, and an unlimited wait here would then
      // deadlock.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (!pause_returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    return true;
  });
  // At 24 kHz mono this one call yields ten frames, so there are frames left to suppress after the
  // first.
  callback.on_samples(std::vector<float>(10 * kFrameSamples, 0.5f));
  pauser.join();
  EXPECT_GE(counters->frames_sent.load(), 1u);
  EXPECT_EQ(counters->frames_sent.load(), sent_when_paused.load());
}

class MicCommandsTest : public ::testing::Test {
 protected:
  // As a fixture member it is built before the test's body runs and outlives the body's locals,
  // such as the sound server and the relay.
  test::VoiceHome home;
};

TEST_F(MicCommandsTest, ASineSourceIsCapturedPausedAndStoppedWithItsCounters) {
  PulseDaemon pulse(PulseDaemon::Input::sine);
  const std::string id = "sine-0001";
  std::string err = zorvik::test::stderr_of([&] {
    const OrderedJson reply = ok("voice_mic_start", Json{{"sessionId", id}});
    // The comparison is made on the dumped text, so it pins the order of the keys as well as their
    // values. The device's name and channel count are copied from the reply, which leaves them
    // free to vary with the server.
    EXPECT_EQ(reply.dump(), OrderedJson({{"session_id", id},
                                         {"device_name", reply["device_name"]},
                                         {"native_sample_rate", 48000},
                                         {"native_channels", reply["native_channels"]},
                                         {"frame_samples", 480},
                                         {"frame_ms", 20}})
                                .dump());
    EXPECT_FALSE(reply["device_name"].get<std::string>().empty());
  });
  EXPECT_NE(err.find("[voice-mic] APM not yet available on this platform — half-duplex flow"), std::string::npos);
  EXPECT_TRUE(test::has_thread("zorvik-mic-sine"));  // the id cut to the name's 15 bytes
  EXPECT_EQ(refusal("voice_mic_start", Json{{"sessionId", id}}),
            "already_capturing: session " + id + " already has an active mic capture");

  // The sine source posts its audio in blocks of two seconds: every wait below spans one.
  std::this_thread::sleep_for(4200ms);
  // With blocks of two seconds the count moves in steps of 96000 samples. After 4.2 s two blocks
  // give about 45700 samples a second and three give about 68600, both inside the limits; one
  // block (22900) or four (91400) fall outside.
  const OrderedJson first = ok("voice_mic_status", Json{{"sessionId", id}});
  const auto rate = static_cast<double>(first["samples_captured"].get<std::uint64_t>()) /
                    (static_cast<double>(first["elapsed_ms"].get<std::uint64_t>()) / 1000.0);
  EXPECT_GT(rate, 30000.0);
  EXPECT_LT(rate, 75000.0);
  // No session has this id: the frames are counted and lost.
  EXPECT_GT(first["frames_sent"].get<std::uint64_t>(), 0u);

  EXPECT_EQ(ok("voice_mic_set_paused", Json{{"sessionId", id}, {"paused", true}}), OrderedJson(nullptr));
  // The baseline is read only after the pause has answered. From then on frames_sent must stand
  // still, while samples_captured still has to grow during a wait longer than one block.
  const OrderedJson paused_a = ok("voice_mic_status", Json{{"sessionId", id}});
  std::this_thread::sleep_for(2500ms);
  const OrderedJson paused_b = ok("voice_mic_status", Json{{"sessionId", id}});
  EXPECT_EQ(paused_a["frames_sent"], paused_b["frames_sent"]);
  EXPECT_GT(paused_b["samples_captured"].get<std::uint64_t>(), paused_a["samples_captured"].get<std::uint64_t>());
  EXPECT_EQ(ok("voice_mic_apm_status", Json{{"sessionId", id}}), OrderedJson(false));
  ok("voice_mic_set_paused", Json{{"sessionId", id}, {"paused", false}});
  std::this_thread::sleep_for(2500ms);

  const OrderedJson last = ok("voice_mic_stop", Json{{"sessionId", id}});
  EXPECT_GT(last["frames_sent"].get<std::uint64_t>(), paused_b["frames_sent"].get<std::uint64_t>());
  // The waits alone add up to 4200 + 2500 + 2500 = 9200 ms, so the elapsed time includes the time
  // spent paused.
  EXPECT_GE(last["elapsed_ms"].get<std::uint64_t>(), 9000u);
  // Checked at once, without polling: the stop may answer only after the capture thread has ended.
  EXPECT_FALSE(test::has_thread("zorvik-mic-sine"));
  const std::string unknown =
      "unknown_session: no voice session with id " + id + ". Open one first via voice_session_open.";
  EXPECT_EQ(refusal("voice_mic_stop", Json{{"sessionId", id}}), unknown);
  EXPECT_EQ(refusal("voice_mic_status", Json{{"sessionId", id}}), unknown);
  // Pausing and the APM question are tolerant of an id without a capture and answer as usual,
  // whereas stop and status refuse it. A pause that arrives just after a stop is therefore no
  // error.
  EXPECT_EQ(ok("voice_mic_set_paused", Json{{"sessionId", id}, {"paused", true}}), OrderedJson(nullptr));
  EXPECT_EQ(ok("voice_mic_apm_status", Json{{"sessionId", id}}), OrderedJson(false));
  EXPECT_TRUE(refusal("voice_mic_set_paused", Json{{"sessionId", id}, {"paused", "yes"}})
                  .starts_with("invalid args `paused` for command `voice_mic_set_paused`"));
}

TEST_F(MicCommandsTest, WithoutAnInputOrWithoutAServerTheStartIsRefusedAndNothingRuns) {
  {
    // The scope ends this server before PULSE_SERVER is pointed at a socket that does not exist,
    // so the two refusals have separate causes: a server without a source, then no server.
    PulseDaemon pulse(PulseDaemon::Input::none);
    std::string answer;
    const std::string err = zorvik::test::stderr_of([&] {
      answer = refusal("voice_mic_start", Json{{"sessionId", "s1"}});
    });
    EXPECT_EQ(answer,
              "no_input_device: No microphone found. Plug one in, or choose one in the sound server's input settings "
              "(Settings → Sound → Input, or the Input Devices tab of the volume control).");
    // The notice about the missing APM, which a successful start prints, must not appear for a
    // start that was refused.
    EXPECT_EQ(err, "");
  }
  zorvik::test::TempDir nowhere;
  zorvik::test::ScopedEnv server("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
  EXPECT_EQ(refusal("voice_mic_start", Json{{"sessionId", "s1"}}),
            "audio_failed: default_input_config: Connection refused");
  // The failed start must leave no entry behind. The 16 characters compared are exactly the length
  // of the error code and its colon.
  EXPECT_EQ(refusal("voice_mic_status", Json{{"sessionId", "s1"}}).substr(0, 16), "unknown_session:");
}

TEST_F(MicCommandsTest, ARampFromThePipeSourceReachesTheRelayInOrder) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  zorvik::test::FakeVoiceRelay relay([](zorvik::test::RelayConnection& c) { c.read_until_close(30s); });
  // The relay's certificate has to be trusted before the session is opened, since the connection
  // is made with the relay's own CA.
  zorvik::test::TrustedCa ca(relay.ca_pem());
  const std::string id =
      ok("voice_session_open",
         Json{{"opts", {{"relay_url", relay.url()}, {"bearer_token", "tok_0123456789abcdefghij"}}}})["session_id"];
  const OrderedJson started = ok("voice_mic_start", Json{{"sessionId", id}});
  EXPECT_EQ(started["device_name"], "Ramp");
  EXPECT_EQ(started["native_channels"], 2);

  // 1.5 s of a rising ramp, both channels alike, fed in 10 ms pieces as a device would.
  constexpr int kFrames = 72000;
  std::vector<float> piece;
  // A piece is 480 frames at 48 kHz. The whole ramp is 72000 frames, which become 36000 samples at
  // 24 kHz, or 75 frames to the relay; waiting for 60 of them below leaves slack for audio still
  // held in the sound server.
  for (int at = 0; at < kFrames; at += 480) {
    piece.clear();
    for (int k = at; k < at + 480; ++k) {
      const float v = -0.8f + 1.6f * static_cast<float>(k) / kFrames;
      piece.push_back(v);
      piece.push_back(v);
    }
    ASSERT_TRUE(pulse.feed(piece));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(relay.wait_frames(60, 10s));
  const OrderedJson stopped = ok("voice_mic_stop", Json{{"sessionId", id}});
  // What is sent once the stop has answered follows every frame it counted: the end of a turn
  // never overtakes the turn's last audio.
  const std::string marker = R"({"type":"input_audio_buffer.commit"})";
  // The marker goes out through the same session as the audio, so its place among the relay's
  // frames shows whether the stop answered before its last audio was queued.
  ok("voice_session_send_event", Json{{"args", {{"session_id", id}, {"json_event", marker}}}});
  ok("voice_session_close", Json{{"sessionId", id}});
  ASSERT_TRUE(relay.wait_ended(1, 10s));

  std::vector<std::int16_t> pcm;
  bool marked = false;
  for (const auto& frame : relay.frames()) {
    // Opcode 1 is a WebSocket text frame; others, such as the close, carry no audio.
    if (frame.opcode != 1) continue;
    if (frame.payload == marker) {
      marked = true;
      continue;
    }
    EXPECT_FALSE(marked) << "an audio frame came after the stop's answer";
    const std::string prefix = R"({"type":"input_audio_buffer.append","audio":")";
    ASSERT_TRUE(frame.payload.starts_with(prefix)) << frame.payload.substr(0, 80);
    // The 2 taken off the end is the closing quote and brace of the JSON, which leaves the bare
    // base64.
    const std::string b64 = frame.payload.substr(prefix.size(), frame.payload.size() - prefix.size() - 2);
    EXPECT_EQ(b64.size(), 1280u);
    auto bytes = base64::decode(b64, base64::Form::standard);
    ASSERT_TRUE(bytes);
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
      pcm.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  }
  ASSERT_GE(pcm.size(), 60u * 480);
  std::size_t steps_back = 0;
  // The ramp climbs by about 1.46 per 24 kHz sample, some 700 over one frame, so a frame swapped
  // with another or sent twice shows up as a fall at its edge. Equal neighbours are allowed,
  // because rounding may repeat a value. A lost frame would not show here; the comparison with
  // frames_sent below covers that.
  for (std::size_t i = 1; i < pcm.size(); ++i) steps_back += pcm[i] < pcm[i - 1];
  EXPECT_EQ(steps_back, 0u);
  // A constant signal would also have no step back, so the rise is checked separately. 60 frames
  // of the ramp climb by about 41900.
  EXPECT_GT(pcm.back() - pcm.front(), 10000);
  EXPECT_TRUE(marked);
  EXPECT_EQ(pcm.size(), stopped["frames_sent"].get<std::uint64_t>() * 480);
  EXPECT_GE(stopped["frames_sent"].get<std::uint64_t>(), 60u);
}

// The relay's audio appends so far.
std::size_t appends(const zorvik::test::FakeVoiceRelay& relay) {
  std::size_t n = 0;
  for (const auto& frame : relay.frames())
    n += frame.opcode == 1 && frame.payload.starts_with(R"({"type":"input_audio_buffer.append")");
  return n;
}

// The halt has to end the capture without a voice_mic_stop, and its release must not reopen it.
// The tone keeps flowing into the source throughout, so a microphone left open would have
// something to send and would be noticed.
TEST_F(MicCommandsTest, StopAllClosesTheStreamSendsNoFrameAfterItAndTheReleaseRestartsNothingByItself) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  zorvik::test::FakeVoiceRelay relay([](zorvik::test::RelayConnection& c) { c.read_until_close(60s); });
  zorvik::test::TrustedCa ca(relay.ca_pem());
  test::StopAllButton stop_all;
  const Json open{{"opts", {{"relay_url", relay.url()}, {"bearer_token", "tok_0123456789abcdefghij"}}}};
  const std::string id = ok("voice_session_open", open)["session_id"];
  // Linux keeps 15 bytes of a thread's name. The prefix takes 11, so 4 characters of the id
  // remain.
  const std::string thread = ("zorvik-mic-" + id).substr(0, 15);

  // The owner speaks throughout: a 440 Hz tone, both channels alike, in 10 ms pieces. While no
  // stream reads the source, its pipe fills and the sound is lost, as a device's would be.
  const int fifo = ::open(pulse.fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening a FIFO for writing with O_NONBLOCK fails when no process has it open for reading, so
  // this also establishes that the sound server holds its end.
  ASSERT_GE(fifo, 0);
  std::atomic<int> pieces{0};
  // If an ASSERT leaves the test early, the jthread's destructor asks the loop to stop and joins
  // it before the counter it uses, declared above it, goes away.
  std::jthread speaker([&](std::stop_token stop) {
    // One piece is 480 frames of two 4-byte floats, 3840 bytes, which fits in Linux's PIPE_BUF of
    // 4096.
    std::vector<float> piece;
    for (int at = 0; !stop.stop_requested(); at += 480) {
      piece.clear();
      for (int k = at; k < at + 480; ++k) {
        const auto v = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 440.0 * k / 48000.0));
        piece.push_back(v);
        piece.push_back(v);
      }
      (void)::write(fifo, piece.data(), piece.size() * sizeof(float));  // under PIPE_BUF: whole or not at all
      // Counted whether or not the pipe had room, so the counter works as a clock of roughly 10 ms
      // ticks even while nothing reads the source.
      ++pieces;
      std::this_thread::sleep_for(10ms);
    }
  });
  // Waits in pieces spoken and not in plain time, which guarantees that sound was really offered
  // during the wait: 50 pieces are half a second of tone, enough for 25 frames.
  const auto spoken_for = [&](int count) {
    const int until = pieces + count;
    return zorvik::test::wait_until([&] { return pieces >= until; }, 10);
  };

  ok("voice_mic_start", Json{{"sessionId", id}});
  ASSERT_TRUE(relay.wait_frames(20, 10s));
  stop_all.press();
  const std::size_t at_press = appends(relay);
  EXPECT_TRUE(zorvik::test::wait_until([&] { return !test::has_thread(thread); }, 5));
  // The halted capture still answers a status request, so its counter can be compared before and
  // after half a second of further tone.
  const auto sent = ok("voice_mic_status", Json{{"sessionId", id}})["frames_sent"];
  ASSERT_TRUE(spoken_for(50));
  EXPECT_EQ(ok("voice_mic_status", Json{{"sessionId", id}})["frames_sent"], sent);
  const std::string prefix = "input_halted: Autonomy is halted (you pressed STOP ALL).";
  // The arguments are the same kind that work when nothing is halted, and the session is open, so
  // the halt is what these refusals report. Only the start of the message is compared.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"voice_mic_start", Json{{"sessionId", id}}},
           {"voice_session_send_audio", Json{{"args", {{"session_id", id}, {"audio_b64", "AAAA"}}}}},
           {"voice_session_send_event", Json{{"args", {{"session_id", id}, {"json_event", R"({"type":"x"})"}}}}},
           {"voice_session_open", open},
       }) {
    const std::string answer = refusal(command, args);
    EXPECT_TRUE(answer.starts_with(prefix)) << command << ": " << answer;
  }

  // Released, the microphone stays closed until the owner presses push-to-talk again. A marker
  // sent then reaches the relay after whatever the session had queued before it.
  stop_all.release();
  ASSERT_TRUE(spoken_for(25));
  EXPECT_FALSE(test::has_thread(thread));
  // Taken before the marker is sent, so the wait below cannot be satisfied by frames that had
  // already arrived.
  const std::size_t frames_before_marker = relay.frames().size();
  ok("voice_session_send_event", Json{{"args", {{"session_id", id}, {"json_event", R"({"type":"marker"})"}}}});
  ASSERT_TRUE(relay.wait_frames(frames_before_marker + 1, 10s));
  EXPECT_EQ(relay.frames().back().payload, R"({"type":"marker"})");
  EXPECT_LE(appends(relay), at_press + 1);  // one frame may have been on its way

  // The same id starts again without a voice_mic_stop in between: a capture ended by the halt must
  // not count as already capturing.
  ok("voice_mic_start", Json{{"sessionId", id}});
  EXPECT_TRUE(relay.wait_frames(relay.frames().size() + 20, 10s));
  // The speaker is joined before the pipe is closed, since its loop writes to that descriptor
  // until it ends.
  speaker.request_stop();
  speaker.join();
  ::close(fifo);
  ok("voice_mic_stop", Json{{"sessionId", id}});
  ok("voice_session_close", Json{{"sessionId", id}});
  ASSERT_TRUE(relay.wait_ended(1, 10s));
}

}  // namespace
}  // namespace zorvik::voice
