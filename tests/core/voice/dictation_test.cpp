// Dictation: the capture callback's arithmetic and the WAV and multipart builders on values handed
// to them, then a spoken note recorded from a real PulseAudio server (a pipe source fed a 440 Hz
// sine) and uploaded to a loopback model proxy over TLS: the request byte for byte, the proxy's
// answers and failures with their retry and audit, the bearer's sources, the slot's states, and
// STOP ALL during a recording and during its upload.
#include "core/voice/dictation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/local_tool_credentials.h"
#include "core/model/proxy_request.h"
#include "core/voice/transcribe_upload.h"
#include "core/voice/voice_support.h"
#include "support/pulse_daemon.h"
#include "support/secret_session.h"
#include "support/transcription_proxy.h"

namespace zorvik::voice {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::refusal;
using zorvik::test::MultipartPart;
using zorvik::test::PulseDaemon;
using zorvik::test::TranscriptionAnswer;
using zorvik::test::TranscriptionProxy;

// Differs from the page tokens the tests pass, so the Authorization header shows which source
// supplied the bearer.
constexpr const char* kStoredBearer = "stored-bearer-0123456789abcdef";

// Reads a little-endian value by starting at the highest byte and shifting down: 80 3e 00 00 gives
// 0x3e80, or 16000. The cast through unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the higher bits. Nothing checks the range, so the caller must have at + 4
// bytes in the string.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}
// Returns the raw 16 bits, and a caller that wants a sample casts them to int16_t: fe ff reads as
// 65534 and becomes -2.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

TEST(DictationCallbackBlocks, EachDeviceAddsItsBlocksAt16kHzMono) {
  // added is the block's whole frames times 16000 / rate: 960 frames at 48 kHz give 320, and 441
  // at 44.1 kHz give 160. Five stereo samples hold two whole frames and one left over.
  const struct {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t block;
    std::size_t added;
  } cases[] = {
      {"48 kHz stereo, 960 frames", 48000, 2, 1920, 320},
      {"44.1 kHz mono, 441 samples", 44100, 1, 441, 160},
      {"16 kHz mono is copied", 16000, 1, 160, 160},
      {"a stereo block of 5 samples", 16000, 2, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = std::make_shared<DictationSamples>();
    DictationCallback callback(c.rate, c.channels, samples);
    std::vector<float> block(c.block, 0.5f);
    // Repeating the block exposes drift between calls. In the 5-sample case the total must be 50 *
    // 2 = 100; had the odd sample been carried into the next block, 250 samples would have made
    // 125 frames.
    for (int i = 0; i < 50; ++i) callback.on_samples(block);
    ASSERT_EQ(samples->samples.size(), 50 * c.added);
    // 16384 also fixes the rounding for 0.5, since scaling by 32767 and truncating would give
    // 16383.
    EXPECT_EQ(samples->samples.front(), 16384);
  }
  // Stereo frames are mixed before the PCM16 rule: (1.0 + -0.5) / 2 and a clamped 3.0.
  auto samples = std::make_shared<DictationSamples>();
  // At 16000 Hz there is no rate change, so each stereo pair yields one sample: 0.25 becomes 8192,
  // and 3.0 stops at 32767, the largest value int16_t can hold.
  DictationCallback callback(16000, 2, samples);
  callback.on_samples(std::vector<float>{1.0f, -0.5f, 3.0f, 3.0f});
  EXPECT_EQ(samples->samples, (std::vector<std::int16_t>{8192, 32767}));
}

TEST(DictationWav, TheHeaderDescribes16kHzMonoPcm16AndItsSizes) {
  // 160000 samples are ten seconds and take 320000 bytes. The 44-byte header makes the file
  // 320044; the RIFF size at offset 4 leaves out its first 8 bytes, hence 320036, and the data
  // size at 40 counts the samples alone. The sample value -2 is 0xfffe, so its bytes must come out
  // as fe then ff.
  const std::string ten_seconds = wav_file(std::vector<std::int16_t>(160000, -2));
  EXPECT_EQ(ten_seconds.size(), 320044u);
  EXPECT_EQ(u32_at(ten_seconds, 4), 320036u);
  EXPECT_EQ(u32_at(ten_seconds, 40), 320000u);
  EXPECT_EQ(static_cast<unsigned char>(ten_seconds[44]), 0xfe);
  EXPECT_EQ(static_cast<unsigned char>(ten_seconds[45]), 0xff);
  // With no samples the result is still a complete header, with a RIFF size of 0x24 = 36 and a
  // data size of 0. The explicit length of 44 is needed because the literal contains NUL bytes, at
  // the first of which a plain C string would end.
  const std::string empty = wav_file({});
  EXPECT_EQ(
      empty,
      std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
}

TEST(DictationMultipart, ThePartsGoInOrderEachLineEndedByCrLf) {
  // The boundary is a parameter, which lets the body be compared byte for byte. A language or
  // prompt of nullopt leaves its part out altogether.
  EXPECT_EQ(multipart_body("B", "whisper-1", std::nullopt, std::nullopt, "WAV"),
            "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nWAV\r\n--B--\r\n");
  // An empty string is not the same as nullopt: the empty prompt keeps its part, with nothing
  // between the blank line and the closing CRLF. The empty model and the empty file keep theirs
  // too.
  EXPECT_EQ(multipart_body("B", "", std::string("de"), std::string(""), ""),
            "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n\r\n--B--\r\n");
}

std::vector<std::string> names(const std::vector<MultipartPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

// The search resumes one character after the start of a match, so overlapping matches would be
// counted as well.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so the audit log in home starts afresh per test
// but builds up across the cases of a loop inside one.
class DictationTest : public zorvik::test::AccountCredentialTest {
 protected:
  // A failed assertion can leave a test with its recording still running, and the recording slot
  // is not part of the fixture. It is emptied here before the base class tears down, while home
  // still exists; having nothing to cancel is normal, so the result is dropped.
  void TearDown() override {
    (void)transcribe_cancel();
    AccountCredentialTest::TearDown();
  }
  // Keeps the order of the log, so back() is the latest failure.
  std::vector<Json> failures() const {
    std::vector<Json> out;
    for (const Json& event : home.audit_events())
      if (event["kind"] == "voice.transcribe_failed") out.push_back(event);
    return out;
  }
  test::VoiceHome home;
};

// One second of a 440 Hz sine at 48 kHz stereo into the pipe source, in 10 ms pieces as a device.
void speak(PulseDaemon& pulse) {
  std::vector<float> piece;
  // 100 pieces of 480 frames make the second. k runs on across the pieces, so the sine has no jump
  // at their edges that would add false zero crossings. Both channels carry the same value, so
  // mixing to mono leaves it unchanged.
  for (int at = 0; at < 48000; at += 480) {
    piece.clear();
    for (int k = at; k < at + 480; ++k) {
      const auto v = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 440.0 * k / 48000.0));
      piece.push_back(v);
      piece.push_back(v);
    }
    // A failed ASSERT here returns from speak alone; the calling test carries on with whatever was
    // fed.
    ASSERT_TRUE(pulse.feed(piece));
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(DictationTest, ANoteIsRecordedAt16kHzAndUploadedAsTheProxyExpectsIt) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  TranscriptionProxy proxy;
  proxy.script({{200, R"({"text":"  hello there  "})"}});
  ASSERT_TRUE(foundation::save_account_credential("tenant-7f3a", kStoredBearer));

  EXPECT_EQ(ok("voice_transcribe_start", Json::object()), OrderedJson(nullptr));
  // The name is 15 characters long, the most Linux keeps for a thread.
  EXPECT_TRUE(test::has_thread("zorvik-transcri"));
  // The refused second start leaves the first recording running: the stop below still returns its
  // text and samples.
  EXPECT_EQ(refusal("voice_transcribe_start", Json::object()),
            "already_recording: a transcription session is already in progress; stop it first");
  speak(pulse);
  // Gives the last pieces time to pass through the server into the recording; stopping at once
  // could cut the tail and miss the sample count checked below.
  std::this_thread::sleep_for(300ms);
  const OrderedJson reply = ok("voice_transcribe_stop", Json::object());
  // Checked without polling: the capture thread must already have ended when stop replies.
  EXPECT_FALSE(test::has_thread("zorvik-transcri"));
  EXPECT_EQ(reply["text"], "hello there");
  // speak alone sleeps 100 times 10 ms, hence the lower bound; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(reply["duration_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_LT(reply["duration_ms"].get<std::uint64_t>(), 5000u);

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/audio/transcriptions");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kStoredBearer);
  EXPECT_EQ(request.header("x-zorvik-surface"), "voice.dictate");
  // regex_match must cover the whole header, so anything after the 32 hex digits fails it.
  EXPECT_TRUE(std::regex_match(request.header("content-type"),
                               std::regex("multipart/form-data; boundary=----zorvik-[0-9a-f]{32}")))
      << request.header("content-type");
  const auto parts = multipart_parts(request);
  ASSERT_TRUE(parts);
  ASSERT_EQ(names(*parts), (std::vector<std::string>{"model", "response_format", "file"}));
  EXPECT_EQ((*parts)[0].value, "whisper-1");
  EXPECT_EQ((*parts)[1].value, "json");
  EXPECT_EQ((*parts)[2].filename, "audio.wav");
  EXPECT_EQ((*parts)[2].content_type, "audio/wav");

  const std::string& wav = (*parts)[2].value;
  EXPECT_EQ(reply["bytes_uploaded"], wav.size());
  // Must come before the subtraction below, which is unsigned and would wrap to a huge n for a
  // shorter file.
  ASSERT_GE(wav.size(), 44u);
  const std::size_t n = (wav.size() - 44) / 2;
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 36 + 2 * n);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(wav, 20), 1);
  EXPECT_EQ(u16_at(wav, 22), 1);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 34), 16);
  EXPECT_EQ(u32_at(wav, 40), 2 * n);
  // One second was fed, though the recording stayed open for at least 1.3 s, so the idle pipe
  // source must add next to nothing. The tolerance of 400 samples is 25 ms.
  EXPECT_NEAR(static_cast<double>(n), 16000.0, 400.0);
  // A sine changes sign twice per period, so 880 crossings in 16000 samples are 440 periods in one
  // second, or 440 Hz. Samples taken at 48 kHz but labelled 16 kHz would come out near 147 Hz,
  // which the sizes in the header could not reveal.
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto a = static_cast<std::int16_t>(u16_at(wav, 44 + 2 * (i - 1)));
    const auto b = static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i));
    crossings += (a >= 0) != (b >= 0);
  }
  EXPECT_NEAR(static_cast<double>(crossings) / 2.0 * 16000.0 / static_cast<double>(n), 440.0, 8.0);
  EXPECT_EQ(refusal("voice_transcribe_stop", Json::object()), "not_recording: no recording in progress to stop");
  EXPECT_TRUE(failures().empty());
}

TEST_F(DictationTest, ALanguageAndAnEmptyPromptGoBeforeTheFileAndABlankTokenGivesWayToTheStoredOne) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  TranscriptionProxy proxy;
  proxy.script({{200, R"({"text":"hallo"})"}, {200, R"({"text":"again"})"}});
  ASSERT_TRUE(foundation::save_account_credential("tenant-7f3a", kStoredBearer));

  ok("voice_transcribe_start", Json::object());
  // Nothing is fed to the source, so the upload is the bare 44-byte header. The blank bearer falls
  // back to the stored one, a null model means the default, and the unknown key x is ignored.
  const OrderedJson first =
      ok("voice_transcribe_stop",
         Json{{"args", {{"language", "de"}, {"prompt", ""}, {"bearer_token", "   "}, {"model", nullptr}, {"x", 1}}}});
  EXPECT_EQ(first["text"], "hallo");
  EXPECT_EQ(first["bytes_uploaded"], 44);
  ok("voice_transcribe_start", Json::object());
  // A token with visible characters wins over the stored one.
  ok("voice_transcribe_stop", Json{{"args", {{"bearer_token", " page-token "}, {"model", "m-2"}}}});

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kStoredBearer);
  const auto parts = multipart_parts(requests[0]);
  ASSERT_TRUE(parts);
  ASSERT_EQ(names(*parts), (std::vector<std::string>{"model", "response_format", "language", "prompt", "file"}));
  EXPECT_EQ((*parts)[0].value, "whisper-1");
  EXPECT_EQ((*parts)[2].value, "de");
  EXPECT_EQ((*parts)[3].value, "");
  EXPECT_EQ((*parts)[4].value.size(), 44u);
  // The page's token is sent as given, its spaces kept.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer  page-token ");
  EXPECT_EQ((*multipart_parts(requests[1]))[0].value, "m-2");
  // No recording is running, yet the answer is about the arguments and not not_recording: a model
  // of the wrong type is refused before the slot is looked at.
  EXPECT_TRUE(refusal("voice_transcribe_stop", Json{{"args", {{"model", 3}}}})
                  .starts_with("invalid args `args` for command `voice_transcribe_stop`"));
}

struct AnswerCase {
  const char* name;
  // Scripted in the order the requests arrive, one answer per attempt.
  std::vector<TranscriptionAnswer> answers;
  std::string outcome;  // the text, or "kind: message"
  // One for an answer accepted at once, two where the first attempt failed.
  std::size_t requests;
};

TEST_F(DictationTest, TheProxysAnswersAreReadAndAFailedAttemptIsRetriedOnceThenAudited) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  // With its leading <html> the page is 306 characters long; the error quotes the first 200, which
  // is 6 + 194.
  const std::string page(300, 'p');
  // Where both attempts fail, the second one's error is reported: the 401 case answers "bad token"
  // first but ends as {}. An error key counts as failure even under status 200 and even when null,
  // while a text that is not a string is a success with empty text. The second 502 body ends in a
  // newline that the message must not keep. The oversized answer is one byte past the bound.
  const std::vector<AnswerCase> cases{
      {"an object's text, trimmed", {{200, R"({"text":"  hi  "})"}}, "hi", 1},
      {"a JSON string, trimmed", {{200, R"("  a string ")"}}, "a string", 1},
      {"plain text", {{200, "  just words \n", "text/plain"}}, "just words", 1},
      {"an empty body", {{200, ""}}, "", 1},
      {"an object without a text", {{200, R"({"text":5})"}}, "", 1},
      {"an error object's message",
       {{200, R"({"error":{"message":"quota gone"}})"}, {200, R"({"error":{"message":"quota gone"}})"}},
       "upload_failed: quota gone",
       2},
      {"an error string in its JSON form",
       {{200, R"({"error":"boom"})"}, {200, R"({"error":"boom"})"}},
       "upload_failed: \"boom\"",
       2},
      {"an error of null", {{200, R"({"error":null})"}, {200, R"({"error":null})"}}, "upload_failed: null", 2},
      {"markup",
       {{200, "<html>" + page, "text/html"}, {200, "<html>" + page, "text/html"}},
       "upload_failed: unexpected response: <html>" + page.substr(0, 194),
       2},
      {"a gateway's error page",
       {{502, "Bad Gateway", "text/plain"}, {502, "Bad Gateway\n", "text/plain"}},
       "upload_failed: HTTP 502: Bad Gateway",
       2},
      {"a refusal with an error object",
       {{401, R"({"error":{"message":"bad token"}})"}, {401, R"({"error":{}})"}},
       "upload_failed: {}",
       2},
      {"an error page that echoes the request's token",
       {{400, "Authorization: Bearer tok-page", "text/plain"}, {400, "Authorization: Bearer tok-page", "text/plain"}},
       "upload_failed: HTTP 400: Authorization: Bearer [redacted]",
       2},
      {"an answer past its bound",
       {{200, std::string(kTranscribeAnswerBound + 1, 'x'), "text/plain"},
        {200, std::string(kTranscribeAnswerBound + 1, 'x'), "text/plain"}},
       "upload_failed: request failed: the answer is larger than 1048576 bytes",
       2},
      {"a cut connection, then the text", {{0, "", "", true}, {200, R"({"text":"after"})"}}, "after", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionProxy proxy;
    proxy.script(c.answers);
    // Earlier cases have left their failures in the same log, so the number before this case is
    // what the later count is measured from.
    const std::size_t audited_before = failures().size();
    ok("voice_transcribe_start", Json::object());
    std::string got;
    const std::string err = zorvik::test::stderr_of([&] {
      // This test stores no credential, so the page's token is the one in use. test::call hands
      // back success and failure alike, which lets one table hold both.
      const auto answer = test::call("voice_transcribe_stop", Json{{"args", {{"bearer_token", "tok-page"}}}});
      got = answer.resolved
                ? answer.value["text"].get<std::string>()
                : answer.value["kind"].get<std::string>() + ": " + answer.value["message"].get<std::string>();
    });
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(proxy.requests().size(), c.requests);
    // Logged once when a second request follows and not at all otherwise, hence requests - 1.
    EXPECT_EQ(count(err, "[transcribe] upload attempt 0 failed: upload_failed ("), c.requests - 1) << err;
    if (c.requests == 2) {
      EXPECT_NE(err.find("); retrying once\n"), std::string::npos) << err;
    }
    const bool failed = got.starts_with("upload_failed: ");
    ASSERT_EQ(failures().size(), audited_before + (failed ? 1 : 0));
    if (failed) {
      const Json event = failures().back();
      EXPECT_EQ(event["severity"], "warning");
      EXPECT_EQ(event["surface"], "voice");
      EXPECT_EQ(event["summary"], "Voice note transcription failed: upload_failed");
      // No sound was fed, so the size is that of the WAV header alone.
      EXPECT_EQ(event["details"]["bytesUploaded"], 44);
      EXPECT_TRUE(event["details"]["durationMs"].is_number_unsigned());
      EXPECT_EQ(event["details"]["errorKind"], "upload_failed");
      // "upload_failed: " is 15 characters, and the audit keeps at most 240 of the message after
      // it. The longest message here is the markup one, at 21 + 200 = 221, so it is stored whole.
      EXPECT_EQ(event["details"]["message"], c.outcome.substr(15, 240));
      EXPECT_EQ(event["details"]["model"], "whisper-1");
      EXPECT_FALSE(event["appVersion"].get<std::string>().empty());
    }
    // Matters most in the case where the proxy echoes the token: neither the audit log nor stderr
    // may carry it.
    EXPECT_EQ(home.audit_text().find("tok-page"), std::string::npos);
    EXPECT_EQ(err.find("tok-page"), std::string::npos);
  }
}

TEST_F(DictationTest, WithoutATokenNothingIsSentAndWithoutAProxyTheFailureIsAuditedWithoutARetry) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  {
    TranscriptionProxy proxy;
    ok("voice_transcribe_start", Json::object());
    // No credential is stored in this test, so a blank token has nothing to fall back on. The
    // refusal still uses up the recording, as the second stop shows.
    EXPECT_EQ(refusal("voice_transcribe_stop", Json{{"args", {{"bearer_token", " \t "}}}}),
              "missing_bearer: no tenant bearer token; complete the wizard before using dictation");
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(refusal("voice_transcribe_stop", Json::object()), "not_recording: no recording in progress to stop");
  }
  zorvik::test::ScopedEnv no_proxy("ZORVIK_MODEL_PROXY_URL", std::nullopt);
  ok("voice_transcribe_start", Json::object());
  std::string answer;
  const std::string err = zorvik::test::stderr_of([&] {
    answer = refusal("voice_transcribe_stop", Json{{"args", {{"bearer_token", "tok-page"}}}});
  });
  // The expected wording comes from model_proxy_url itself. That call has an error to read just
  // while no URL can be formed, so no_proxy must still be in scope here.
  EXPECT_EQ(answer, "upload_failed: " + model::model_proxy_url("/audio/transcriptions").error().message);
  EXPECT_EQ(err.find("retrying"), std::string::npos);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0]["details"]["message"], answer.substr(15, 240));
}

TEST_F(DictationTest, WhatWasRecordedBeforeTheServerWentAwayIsStillUploaded) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto pulse = std::make_unique<PulseDaemon>(PulseDaemon::Input::pipe);
  TranscriptionProxy proxy;
  proxy.script({{200, R"({"text":"cut short"})"}});
  ok("voice_transcribe_start", Json::object());
  speak(*pulse);
  // Sound still inside the server when it goes away would be lost, so the samples get time to
  // arrive first.
  std::this_thread::sleep_for(300ms);
  const std::string err = zorvik::test::stderr_of([&] {
    pulse.reset();
    // Keeps the capture of stderr open until the stream's error has been reported, which happens
    // after the server is gone.
    std::this_thread::sleep_for(300ms);
  });
  // Position 0 means that the error is the first thing written, not merely present.
  EXPECT_EQ(err.find("[voice-transcribe] stream error: "), 0u) << err;
  // The stream error does not empty the slot: the recording waits for its stop like any other.
  const OrderedJson reply = ok("voice_transcribe_stop", Json{{"args", {{"bearer_token", "tok-page"}}}});
  EXPECT_EQ(reply["text"], "cut short");
  // One second is 16000 samples of two bytes, so 32044 bytes with the header; 800 bytes either way
  // are 25 ms.
  EXPECT_NEAR(reply["bytes_uploaded"].get<double>(), 44.0 + 2 * 16000.0, 800.0);
}

TEST_F(DictationTest, ACancelThrowsTheRecordingAwayAndAStartWithoutAnInputIsRefused) {
  {
    PulseDaemon pulse(PulseDaemon::Input::pipe);
    // The reply tells whether there was a recording to throw away.
    EXPECT_EQ(ok("voice_transcribe_cancel", Json::object()), OrderedJson(false));
    ok("voice_transcribe_start", Json::object());
    EXPECT_EQ(ok("voice_transcribe_cancel", Json::object()), OrderedJson(true));
    EXPECT_FALSE(test::has_thread("zorvik-transcri"));
    EXPECT_EQ(refusal("voice_transcribe_stop", Json::object()), "not_recording: no recording in progress to stop");
    // A cancel must leave the slot free, so a new start succeeds at once.
    ok("voice_transcribe_start", Json::object());
    EXPECT_EQ(ok("voice_transcribe_cancel", Json::object()), OrderedJson(true));
  }
  {
    // A server that runs but has no input, unlike the unreachable server further down, which gives
    // a different error kind.
    PulseDaemon pulse(PulseDaemon::Input::none);
    EXPECT_EQ(
        refusal("voice_transcribe_start", Json::object()),
        "no_input_device: No microphone found for dictation. Plug one in, or choose one in the sound server's input "
        "settings (Settings → Sound → Input, or the Input Devices tab of the volume control).");
  }
  zorvik::test::TempDir nowhere;
  // The socket path lies in a fresh temporary directory where no server listens.
  zorvik::test::ScopedEnv server("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
  EXPECT_EQ(refusal("voice_transcribe_start", Json::object()),
            "audio_failed: default_input_config: Connection refused");
  // The failed starts must not leave the slot taken, so there is nothing to cancel.
  EXPECT_EQ(ok("voice_transcribe_cancel", Json::object()), OrderedJson(false));
}

TEST_F(DictationTest, StopAllCancelsARecordingUnderWayAndCutsAnUploadOffWithoutARetryOrAnAudit) {
  PulseDaemon pulse(PulseDaemon::Input::pipe);
  test::StopAllButton stop_all;
  // Passing a token rules out missing_bearer as the reason for the refusals below.
  const Json page_token{{"args", {{"bearer_token", "tok-page"}}}};
  const std::string halted = "input_halted: Autonomy is halted (you pressed STOP ALL).";
  {
    TranscriptionProxy proxy;
    proxy.script({{200, R"({"text":"never asked"})"}});
    ok("voice_transcribe_start", Json::object());
    speak(pulse);
    stop_all.press();
    // Polled because the capture thread ends some time after the press, without any command asking
    // it to.
    EXPECT_TRUE(zorvik::test::wait_until([] { return !test::has_thread("zorvik-transcri"); }, 5));
    EXPECT_TRUE(refusal("voice_transcribe_start", Json::object()).starts_with(halted));
    // Though refused, this stop drops the recording: after the release the next one finds nothing
    // to stop.
    EXPECT_TRUE(refusal("voice_transcribe_stop", page_token).starts_with(halted));
    stop_all.release();
    EXPECT_EQ(refusal("voice_transcribe_stop", page_token), "not_recording: no recording in progress to stop");

    // Stopped after the release, a recording the stop cancelled is still not uploaded, and a new
    // start takes the place of one nobody stopped.
    ok("voice_transcribe_start", Json::object());
    stop_all.press();
    stop_all.release();
    // The halt is already over, so the kind is input_cancelled and not input_halted: the recording
    // itself keeps the mark of the press.
    EXPECT_EQ(refusal("voice_transcribe_stop", page_token),
              "input_cancelled: The dictation was cancelled by STOP ALL; start it again to continue.");
    ok("voice_transcribe_start", Json::object());
    stop_all.press();
    stop_all.release();
    ok("voice_transcribe_start", Json::object());
    // True shows that the new recording holds the slot; without the takeover the start above would
    // have been refused as already_recording.
    EXPECT_EQ(ok("voice_transcribe_cancel", Json::object()), OrderedJson(true));
    EXPECT_TRUE(proxy.requests().empty());
  }

  // The proxy holds its answer back: the stop ends the upload under way.
  zorvik::test::LoopbackTlsServer server([](zorvik::test::ServerExchange& exchange) {
    // Far longer than the 5 s allowed below, so a stop that waited for the answer would fail the
    // time check.
    exchange.stall(20s);
    exchange.send_whole(200, "application/json", R"({"text":"too late"})");
  });
  // The client has to accept this server's certificate, or the request would not arrive.
  zorvik::test::TrustedCa ca(server.ca_pem());
  zorvik::test::ScopedEnv proxy_env("ZORVIK_MODEL_PROXY_URL", server.url("/v1"));
  ok("voice_transcribe_start", Json::object());
  speak(pulse);
  // Declared before the thread that writes it, so it outlives that thread even if the assertion
  // below leaves the test early.
  std::string answer;
  // The stop command blocks until its upload ends, so it runs on its own thread while this one
  // presses the button.
  std::jthread stopper([&] { answer = refusal("voice_transcribe_stop", page_token); });
  // The press must wait until the request has reached the server; an earlier one would not be
  // certain to hit an upload under way.
  ASSERT_TRUE(zorvik::test::wait_until([&] { return server.requests().size() == 1; }, 10));
  const auto pressed = std::chrono::steady_clock::now();
  stop_all.press();
  // answer may be read only after the join, since the other thread writes it without a lock.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  EXPECT_TRUE(answer.starts_with(halted)) << answer;
  // Still one request and no audit entry: the cut upload counts as a halt, not as a failed
  // attempt.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace zorvik::voice
