// The assistant's voice: the render callback's arithmetic on buffers handed to it (rates, a short
// queue, six channels, an empty queue, the emergency stop), the page's PCM16 decoding and the
// queue's growth, then the playback commands against a real PulseAudio server whose null sink's
// monitor is recorded back, STOP ALL during an answer among them, and end to end from a frame of
// the loopback relay to the speakers.
#include "core/voice/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/voice/mic_capture.h"
#include "core/voice/voice_session.h"
#include "core/voice/voice_support.h"
#include "support/fake_voice_relay.h"
#include "support/pulse_daemon.h"

namespace zorvik::voice {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::refusal;
using zorvik::test::MonitorRecording;
using zorvik::test::PulseDaemon;

// Rises evenly from -0.9 to just under 0.9, so a sample lost, repeated or shifted changes the
// values compared. n = 0 gives an empty vector without ever dividing.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = -0.9f + 1.8f * static_cast<float>(i) / static_cast<float>(n);
  return out;
}

// The queue holds mono samples at 24 kHz, the buffer interleaved frames at the device's rate.
// queued and taken count the former, frames and played the latter.
struct RenderCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames;
  std::size_t queued;
  std::size_t taken;   // samples the call takes from the queue
  std::size_t played;  // frames of audio; the rest of the buffer is silent
  // Counts calls that found the queue empty. A queue that merely runs short during a call is
  // padded with silence and leaves the count at 0.
  std::uint64_t underruns;
};

// A call takes the frames wanted divided by rate / 24000, rounded up. At 48 kHz 441 frames need
// 220.5 samples, so 221 are taken; at 44.1 kHz the same 441 frames need 240, and at 16 kHz 160
// frames need 240 as well.
TEST(PlaybackRenderBuffers, EachDeviceTakesWhatItsRateNeedsAndWritesEveryChannel) {
  const RenderCase cases[] = {
      {"48 kHz stereo, 480 frames", 48000, 2, 480, 1000, 240, 480, 0},
      {"48 kHz, 441 frames: 221 taken, 442 made, one dropped", 48000, 2, 441, 1000, 221, 441, 0},
      {"44.1 kHz, 441 frames", 44100, 2, 441, 1000, 240, 441, 0},
      {"24 kHz plays one for one", 24000, 1, 480, 1000, 480, 480, 0},
      {"16 kHz, 160 frames", 16000, 1, 160, 1000, 240, 160, 0},
      {"100 queued at 48 kHz: 200 frames of audio, 280 of silence", 48000, 2, 480, 100, 100, 200, 0},
      {"six channels", 48000, 6, 480, 1000, 240, 480, 0},
      {"an empty queue", 48000, 2, 480, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<PlaybackShared>();
    const std::vector<float> source = ramp(c.queued);
    shared->queue.append(source);
    // The last argument is the room prepared at the start. One second's worth is more than the
    // largest buffer here, 480 × 6 = 2880 samples, so no case has to outgrow it.
    PlaybackRender render(c.rate, c.channels, shared, c.rate);
    // Filled with 0.5 so that the silent part is proven to be written: a render that skipped it
    // would leave 0.5 where 0 is expected.
    std::vector<float> buffer(c.frames * c.channels, 0.5f);
    render.render(buffer);
    EXPECT_EQ(shared->queue.size(), c.queued - c.taken);
    EXPECT_EQ(shared->samples_played.load(), c.played);
    EXPECT_EQ(shared->underruns.load(), c.underruns);
    const float ratio = static_cast<float>(c.rate) / 24000.0f;
    // The same resampler the microphone uses serves as the reference, run once over the samples
    // taken. With 221 samples it makes 442 values, and the comparison below reads only the 441
    // that fit the buffer.
    const std::vector<float> expected = resample_linear(std::span(source).first(c.taken), ratio);
    for (std::size_t k = 0; k < c.frames; ++k) {
      const float want = k < c.played ? expected[k] : 0.0f;
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        ASSERT_FLOAT_EQ(buffer[k * c.channels + ch], want) << "frame " << k << " channel " << ch;
    }
  }
}

// The render was prepared for 480, but the call asks for 9600 frames. It must fill all of them in
// that one call, taking 9600 / 2 = 4800 samples, and not stop at the room it began with.
TEST(PlaybackRenderBuffers, ABufferLargerThanTheRoomSizedAtStartIsStillFilled) {
  auto shared = std::make_shared<PlaybackShared>();
  shared->queue.append(ramp(48000));
  PlaybackRender render(48000, 2, shared, 480);
  std::vector<float> buffer(2 * 9600);
  render.render(buffer);
  EXPECT_EQ(shared->samples_played.load(), 9600u);
  EXPECT_EQ(shared->queue.size(), 48000u - 4800u);
}

// A stop pressed and released between two calls is no longer engaged when the next one runs. The
// render must still notice that it happened; checking only the present state would play on with
// the 4320 samples left of the 4800.
TEST(PlaybackRenderBuffers, AudioQueuedBeforeAStopIsNeverRenderedEvenWhenReleasedBeforeTheNextCall) {
  test::StopAllButton stop_all;
  const std::vector<float> loud(4800, 0.5f);
  const auto silent = [](const std::vector<float>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; });
  };
  for (const bool released_first : {false, true}) {
    SCOPED_TRACE(released_first ? "released before the next call" : "while the stop is engaged");
    auto shared = std::make_shared<PlaybackShared>();
    shared->queue.append(loud);
    PlaybackRender render(24000, 2, shared, 480);
    std::vector<float> buffer(2 * 480, 0.25f);
    // A first call that plays makes the render known to work before the stop, so the silence
    // afterwards cannot come from a stream that never started.
    render.render(buffer);
    ASSERT_FALSE(silent(buffer));
    stop_all.press();
    if (released_first) stop_all.release();
    render.render(buffer);
    EXPECT_TRUE(silent(buffer));
    // The render call itself empties the queue, so nothing of the old audio is left for a later
    // call.
    EXPECT_EQ(shared->queue.size(), 0u);
    // Still the 480 frames of the first call: silence written because of a stop does not count as
    // played.
    EXPECT_EQ(shared->samples_played.load(), 480u);
    // Needed after the round that left the stop engaged; otherwise the next round's first render
    // would be silent and its check would fail.
    stop_all.release();
  }
}

// The divisor is 32768, so the lowest value maps exactly to -1.0 and the highest stays just below
// 1.0. In the three-byte case 00 40 is 16384, or 0.5, and the lone 01 after it is dropped without
// an error.
TEST(PlaybackAudio, PagePcm16IsDividedBy32768AndALastOddByteIsIgnored) {
  const struct {
    std::string bytes;
    std::vector<float> samples;
  } cases[] = {
      {std::string("\x00\x80", 2), {-1.0f}},
      {std::string("\xff\x7f", 2), {32767.0f / 32768.0f}},
      {std::string("\x00\x40\x01", 3), {0.5f}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = decode_playback_audio(base64::encode(c.bytes, base64::Form::standard));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.samples);
  }
  EXPECT_EQ(decode_playback_audio(base64::encode(std::string(4801, '\x01'), base64::Form::standard))->size(), 2400u);
  // Decoding is strict. The inputs fail in turn for a length that is no multiple of four, a space,
  // a newline after the padding, unused bits that are not zero (the B in "AB=="), and the URL-safe
  // alphabet.
  for (const char* bad : {"AAA", "AA AA", "AAA=\n", "AB==", "AA-_"}) {
    auto got = decode_playback_audio(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code, "invalid_audio_b64");
    EXPECT_TRUE(got.error().message.starts_with("audio payload not valid base64: ")) << got.error().message;
  }
}

TEST(PlaybackQueue, AQueuePastItsFirstRoomKeepsEverySampleInOrder) {
  // Room for 8 is chosen so that growth happens while the content wraps. After 6 in and 5 out, one
  // sample is left; 4 more make 5 and pass the ring's end, and the next 26 make 31, which forces a
  // larger ring. Copying the old storage as it lies, without unwrapping it, would break the order.
  SampleQueue queue(8);
  std::vector<float> out(5);
  queue.append(ramp(6));
  EXPECT_EQ(queue.take(out), 5u);  // the next appends wrap around the ring's end
  std::vector<float> all;
  std::vector<float> in;
  for (int i = 0; i < 30; ++i) in.push_back(static_cast<float>(i));
  queue.append(std::span(in).first(4));
  queue.append(std::span(in).subspan(4));
  EXPECT_EQ(queue.size(), 31u);
  std::vector<float> rest(40);
  // Asking for 40 yields the 31 present: take answers with the number it delivered. The check must
  // stop the test, because the values read next depend on it.
  ASSERT_EQ(queue.take(rest), 31u);
  EXPECT_FLOAT_EQ(rest[0], ramp(6)[5]);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(rest[1 + i], static_cast<float>(i));
  queue.append(in);
  // clear answers how many samples it threw away, the number the clear command later passes on to
  // the page.
  EXPECT_EQ(queue.clear(), 30u);
  EXPECT_EQ(queue.take(rest), 0u);
}

// What the monitor heard: the first and last frames whose left sample is above a whisper, the
// frames of tone from one to the other, and the zero crossings of each channel between them.
struct Heard {
  std::size_t frames = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  // Length of the whole recording, so total - last is the stretch after the tone in which the
  // speakers must have stayed silent.
  std::size_t total = 0;
  std::size_t crossings_left = 0;
  std::size_t crossings_right = 0;
};

// Takes interleaved stereo and measures loudness on the left channel only; the right one enters
// through its zero crossings. A recording with nothing above 0.01 returns with everything but
// total at 0.
Heard listen(const std::vector<float>& stereo) {
  Heard heard;
  heard.total = stereo.size() / 2;
  bool any = false;
  for (std::size_t k = 0; k < heard.total; ++k) {
    if (std::fabs(stereo[2 * k]) > 0.01f) {
      if (!any) heard.first = k;
      heard.last = k;
      any = true;
    }
  }
  if (!any) return heard;
  // The frames from the first to the last, less any silence between them of half a millisecond
  // or more (where a tone at 1 kHz never lingers): a player starved by a loaded machine leaves
  // such a gap, and the tone it then plays on is still the tone.
  heard.frames = heard.last - heard.first + 1;
  std::size_t quiet = 0;
  // The loop runs one step past the last loud frame. There k <= heard.last fails first, so the
  // sample is not read, which matters when the tone lasts to the recording's final frame.
  for (std::size_t k = heard.first; k <= heard.last + 1; ++k) {
    if (k <= heard.last && std::fabs(stereo[2 * k]) <= 0.01f) {
      ++quiet;
      continue;
    }
    // At 48 kHz, 24 frames are the half millisecond. A 1 kHz tone of amplitude 0.5 dips under 0.01
    // for about 6 microseconds at a crossing, less than one frame, so its own quiet spots are not
    // subtracted, while a gap of 100 frames takes 100 off.
    if (quiet >= 24) heard.frames -= quiet;
    quiet = 0;
  }
  // Starts one after the first loud frame because it looks back at the previous one. Zero counts
  // as positive, so a sample of exactly 0 between a positive and a negative one makes one crossing
  // and not two.
  for (std::size_t k = heard.first + 1; k <= heard.last; ++k) {
    heard.crossings_left += (stereo[2 * k] >= 0.0f) != (stereo[2 * (k - 1)] >= 0.0f);
    heard.crossings_right += (stereo[2 * k + 1] >= 0.0f) != (stereo[2 * (k - 1) + 1] >= 0.0f);
  }
  return heard;
}

// `seconds` of a tone at 24 kHz as the page's PCM16 base64.
std::string tone_b64(double hz, double seconds, double amplitude = 0.5) {
  const auto n = static_cast<std::size_t>(24000 * seconds);
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 24000.0)));
    // Low byte first, as decode_playback_audio expects. Going through uint16_t keeps the bit
    // pattern of negative samples: -2 is 0xfffe and is stored as fe ff.
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return base64::encode(bytes, base64::Form::standard);
}

// This command wants its fields in snake case under one "args" object, unlike start, stop, status
// and clear, which take a bare sessionId.
Json enqueue_args(const std::string& id, const std::string& b64) {
  return Json{{"args", {{"session_id", id}, {"audio_b64", b64}}}};
}

class PlaybackCommandsTest : public ::testing::Test {
 protected:
  test::VoiceHome home;
};

TEST_F(PlaybackCommandsTest, AToneEnqueuedIsHeardOnBothChannelsOfTheDefaultOutput) {
  PulseDaemon pulse(PulseDaemon::Input::none, PulseDaemon::Output::null_sink);
  // The recording begins before playback does, so the start of the tone cannot be missed.
  MonitorRecording monitor(pulse);
  const std::string id = "tone-0001";
  const OrderedJson started = ok("voice_playback_start", Json{{"sessionId", id}});
  EXPECT_EQ(started.dump(), OrderedJson({{"session_id", id},
                                         {"device_name", "Speakers"},
                                         {"native_sample_rate", 48000},
                                         {"native_channels", 2},
                                         {"source_sample_rate", 24000}})
                                .dump());
  EXPECT_TRUE(test::has_thread("zorvik-playback"));  // the name cut to the kernel's 15 bytes
  EXPECT_EQ(refusal("voice_playback_start", Json{{"sessionId", id}}),
            "already_playing: session " + id + " already has an active playback stream");
  const OrderedJson fresh = ok("voice_playback_status", Json{{"sessionId", id}});
  EXPECT_EQ(fresh["samples_buffered"], 0);
  EXPECT_EQ(fresh["samples_played"], 0);
  EXPECT_LT(fresh["elapsed_ms"].get<std::uint64_t>(), 1000u);

  // Nothing queued: each render call is an underrun.
  std::this_thread::sleep_for(300ms);
  const OrderedJson idle = ok("voice_playback_status", Json{{"sessionId", id}});
  // The stream keeps calling for audio while the queue is empty, and those calls raise the
  // underruns and leave samples_played at 0.
  EXPECT_GT(idle["underruns"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(idle["samples_played"], 0);

  // The answer is the number of samples queued, 1 s at 24 kHz. The device plays them as 48000
  // frames, and a 1 kHz tone crosses zero twice per period, hence about 2000 crossings. The wait
  // leaves half a second for the sound server's delay.
  EXPECT_EQ(ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 1.0))), OrderedJson(24000));
  std::this_thread::sleep_for(1500ms);
  const Heard heard = listen(monitor.stop());
  const OrderedJson played = ok("voice_playback_status", Json{{"sessionId", id}});
  EXPECT_EQ(played["samples_buffered"], 0);
  EXPECT_NEAR(played["samples_played"].get<double>(), 48000.0, 200.0);
  // 960 frames are 20 ms, or 2 %, allowed for the edges, where the tone fades in and out of the
  // 0.01 threshold.
  EXPECT_NEAR(static_cast<double>(heard.frames), 48000.0, 960.0);
  EXPECT_NEAR(static_cast<double>(heard.crossings_left), 2000.0, 40.0);
  EXPECT_EQ(heard.crossings_left, heard.crossings_right);

  const OrderedJson stopped = ok("voice_playback_stop", Json{{"sessionId", id}});
  EXPECT_EQ(stopped["session_id"], id);
  EXPECT_FALSE(test::has_thread("zorvik-playback"));
  const std::string unknown = "unknown_session: no playback session with id " + id;
  for (const char* command : {"voice_playback_stop", "voice_playback_status", "voice_playback_clear"})
    EXPECT_EQ(refusal(command, Json{{"sessionId", id}}), unknown) << command;
  // An empty payload decodes without an error to no samples, so this refusal can only come from
  // the unknown id.
  EXPECT_EQ(refusal("voice_playback_enqueue_pcm", enqueue_args(id, "")), unknown);
  // A bad payload is refused as such before the id is looked up; a mistyped argument by the shell.
  EXPECT_TRUE(refusal("voice_playback_enqueue_pcm", enqueue_args(id, "AAA"))
                  .starts_with("invalid_audio_b64: audio payload not valid base64: "));
  EXPECT_TRUE(refusal("voice_playback_enqueue_pcm", Json{{"args", {{"session_id", 7}, {"audio_b64", ""}}}})
                  .starts_with("invalid args `args` for command `voice_playback_enqueue_pcm`"));
  EXPECT_TRUE(refusal("voice_playback_start", Json{{"sessionId", 7}})
                  .starts_with("invalid args `sessionId` for command `voice_playback_start`"));
}

TEST_F(PlaybackCommandsTest, AClearSilencesTheSpeakersAtOnceAndAStopAnswersWhatWasNeverPlayed) {
  PulseDaemon pulse(PulseDaemon::Input::none, PulseDaemon::Output::null_sink);
  MonitorRecording monitor(pulse);
  const std::string id = "clear-01";
  ok("voice_playback_start", Json{{"sessionId", id}});
  // Clearing an empty queue is no error and answers 0.
  EXPECT_EQ(ok("voice_playback_clear", Json{{"sessionId", id}}), OrderedJson(0));

  ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 3.0)));
  std::this_thread::sleep_for(500ms);
  const auto dropped = ok("voice_playback_clear", Json{{"sessionId", id}}).get<std::uint64_t>();
  const auto underruns_at_clear = ok("voice_playback_status", Json{{"sessionId", id}})["underruns"];
  std::this_thread::sleep_for(700ms);
  const Heard heard = listen(monitor.stop());
  // Of the 72000 samples queued, the half second before the clear must have used more than 6000 (a
  // quarter of a second) and less than 24000 (a whole one). The limits are wide because the stream
  // asks in buffers and the machine may be slow.
  EXPECT_GT(dropped, 48000u);
  EXPECT_LT(dropped, 72000u - 6000u);
  // Everything heard is what was played before the clear; after it the monitor stays silent.
  const double played_frames = 2.0 * (72000.0 - static_cast<double>(dropped));
  // If 60000 samples were dropped, 12000 were played, which is 24000 frames at 48 kHz. The
  // tolerance is 1440 frames, or 30 ms, so audio the sound server had already buffered may not
  // sound on for longer than that.
  EXPECT_NEAR(static_cast<double>(heard.frames), played_frames, 0.03 * 48000);
  EXPECT_GT(heard.total - heard.last, static_cast<std::size_t>(0.5 * 48000));
  const OrderedJson after = ok("voice_playback_status", Json{{"sessionId", id}});
  // Rising underruns show that the stream is still open and rendering silence, ready for the next
  // audio.
  EXPECT_GT(after["underruns"].get<std::uint64_t>(), underruns_at_clear.get<std::uint64_t>());

  ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 2.0)));
  const OrderedJson stopped = ok("voice_playback_stop", Json{{"sessionId", id}});
  // The two seconds queued are 48000 samples, and the stop follows immediately. It must report the
  // rest as still buffered and not wait for it to play out.
  EXPECT_GT(stopped["samples_buffered"].get<std::uint64_t>(), 40000u);
  EXPECT_EQ(stopped.dump(), OrderedJson({{"session_id", id},
                                         {"samples_buffered", stopped["samples_buffered"]},
                                         {"samples_played", stopped["samples_played"]},
                                         {"underruns", stopped["underruns"]},
                                         {"elapsed_ms", stopped["elapsed_ms"]}})
                                .dump());
}

TEST_F(PlaybackCommandsTest, StopAllSilencesASixSecondAnswerWithinATenthOfASecondAndTheReleaseRevivesNothing) {
  PulseDaemon pulse(PulseDaemon::Input::none, PulseDaemon::Output::null_sink);
  MonitorRecording monitor(pulse);
  test::StopAllButton stop_all;
  const std::string id = "halt-01";
  const auto status = [&] { return ok("voice_playback_status", Json{{"sessionId", id}}); };
  const auto played = [&] { return status()["samples_played"].get<std::uint64_t>(); };
  ok("voice_playback_start", Json{{"sessionId", id}});
  ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 6.0)));
  // Waits until a full second of the answer has been played, 48000 frames at the device's rate, so
  // the stop falls well inside the audio with about five seconds still queued.
  ASSERT_TRUE(zorvik::test::wait_until([&] { return played() >= 48000; }, 10));

  // Read before the press, so that the difference below includes whatever is rendered while the
  // stop takes effect.
  const std::uint64_t before = played();
  stop_all.press();
  ASSERT_TRUE(zorvik::test::wait_until([&] { return status()["samples_buffered"] == 0; }, 5));
  const std::uint64_t after = played();
  EXPECT_LT(after - before, 4800u);  // under 100 ms at the device's 48 kHz
  const std::string halted = refusal("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 1.0)));
  EXPECT_TRUE(halted.starts_with("input_halted: Autonomy is halted (you pressed STOP ALL).")) << halted;
  // A quarter of a second of silence rendered, then the monitor is read back.
  const auto underruns = status()["underruns"].get<std::uint64_t>();
  ASSERT_TRUE(
      zorvik::test::wait_until([&] { return status()["underruns"].get<std::uint64_t>() >= underruns + 25; }, 5));
  EXPECT_EQ(played(), after);
  const Heard heard = listen(monitor.stop());
  // The monitor must have heard what was counted as played, less 30 ms (1440 frames) at the edges,
  // and at most 100 ms more. Counters alone would not show audio that kept sounding from the
  // server's own buffer.
  EXPECT_GT(heard.frames + 1440, before);
  EXPECT_LT(heard.frames, before + 4800);
  EXPECT_GT(heard.total - heard.last, 4800u);

  // The release plays nothing of the answer; what the page queues from then on is heard.
  stop_all.release();
  EXPECT_EQ(status()["samples_buffered"], 0);
  // The stream survived the halt, so the page can queue again without a new start: 6000 samples, a
  // quarter of a second, become 12000 frames on top of the count at the stop.
  EXPECT_EQ(ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 0.25))), OrderedJson(6000));
  ASSERT_TRUE(zorvik::test::wait_until([&] { return status()["samples_buffered"] == 0; }, 5));
  EXPECT_NEAR(static_cast<double>(played() - after), 12000.0, 200.0);
  ok("voice_playback_stop", Json{{"sessionId", id}});
}

TEST_F(PlaybackCommandsTest, AServerThatGoesAwayIsReportedOnceAndTheSessionStaysUntilStopped) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto pulse = std::make_unique<PulseDaemon>(PulseDaemon::Input::none, PulseDaemon::Output::null_sink);
  const std::string id = "gone-01";
  ok("voice_playback_start", Json{{"sessionId", id}});
  const std::string err = zorvik::test::stderr_of([&] {
    pulse.reset();
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_EQ(err.find("[voice-playback] stream error: "), 0u) << err;
  // "stream error" first occurs at position 17, after the bracketed prefix. Searching from 20
  // skips that one and finds only a second report.
  EXPECT_EQ(err.find("stream error", 20), std::string::npos) << err;
  const OrderedJson before = ok("voice_playback_status", Json{{"sessionId", id}});
  // The queue still accepts audio although nothing will render it. The 2400 samples, 0.1 s, are
  // then found unplayed in the stop's answer, and the other counters have not moved.
  EXPECT_EQ(ok("voice_playback_enqueue_pcm", enqueue_args(id, tone_b64(1000, 0.1))), OrderedJson(2400));
  std::this_thread::sleep_for(200ms);
  const OrderedJson stopped = ok("voice_playback_stop", Json{{"sessionId", id}});
  EXPECT_EQ(stopped["samples_buffered"], 2400);
  EXPECT_EQ(stopped["samples_played"], before["samples_played"]);
  EXPECT_EQ(stopped["underruns"], before["underruns"]);
}

TEST_F(PlaybackCommandsTest, WithoutAnOutputOrWithoutAServerTheStartIsRefusedAndNothingIsRegistered) {
  {
    PulseDaemon pulse(PulseDaemon::Input::sine);
    EXPECT_EQ(refusal("voice_playback_start", Json{{"sessionId", "p1"}}),
              "no_output_device: No speakers found for the assistant's voice. Choose an output in the sound server's "
              "output settings (Settings → Sound → Output, or the Output Devices tab of the volume control).");
  }
  zorvik::test::TempDir nowhere;
  zorvik::test::ScopedEnv server("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
  EXPECT_EQ(refusal("voice_playback_start", Json{{"sessionId", "p1"}}),
            "audio_failed: default_output_config: Connection refused");
  EXPECT_EQ(refusal("voice_playback_status", Json{{"sessionId", "p1"}}),
            "unknown_session: no playback session with id p1");
  // Neither refused start may leave a playback thread running.
  EXPECT_FALSE(test::has_thread("zorvik-playback"));
}

TEST_F(PlaybackCommandsTest, TheRelaysAudioHandedOnByThePageReachesTheSpeakers) {
  PulseDaemon pulse(PulseDaemon::Input::none, PulseDaemon::Output::null_sink);
  const std::string tone = tone_b64(1000, 0.5);
  const auto pcm = base64::decode(tone, base64::Form::standard);
  // The relay's handler dereferences this value on its own thread, so a failed decode has to end
  // the test before the relay is created.
  ASSERT_TRUE(pcm);
  zorvik::test::FakeVoiceRelay relay([&](zorvik::test::RelayConnection& c) {
    c.send_binary(std::string(pcm->begin(), pcm->end()));
    c.read_until_close(30s);
  });
  zorvik::test::TrustedCa ca(relay.ca_pem());
  MonitorRecording monitor(pulse);
  auto shell = std::make_shared<test::RecordingShell>();
  const std::string id = ok("voice_session_open",
                            Json{{"opts", {{"relay_url", relay.url()}, {"bearer_token", "tok_0123456789abcdefghij"}}}},
                            shell)["session_id"];
  ok("voice_playback_start", Json{{"sessionId", id}});
  ASSERT_TRUE(shell->wait_events(1, 10s));
  const OrderedJson event = shell->voice_events().at(0);
  ASSERT_EQ(event["kind"], "binary");

  // The event's base64 goes to the playback command unchanged, as the page would pass it on. Half
  // a second of tone is 12000 samples, which become 24000 frames and 1000 zero crossings at the
  // speakers.
  EXPECT_EQ(ok("voice_playback_enqueue_pcm", enqueue_args(id, event["bytes_b64"])), OrderedJson(12000));
  std::this_thread::sleep_for(900ms);
  const Heard heard = listen(monitor.stop());
  ok("voice_playback_stop", Json{{"sessionId", id}});
  ok("voice_session_close", Json{{"sessionId", id}});
  EXPECT_NEAR(static_cast<double>(heard.frames), 24000.0, 480.0);
  EXPECT_NEAR(static_cast<double>(heard.crossings_left), 1000.0, 20.0);
}

}  // namespace
}  // namespace zorvik::voice
