/*
 * Ends a dictation and turns its recording into text. transcribe_stop takes the capture, wraps its
 * samples as a WAV file, posts that as a multipart form to the model proxy and reads the words out
 * of the answer. An upload failure is tried once more and, if it stays, written to the audit log.
 * The attempts share one voice lease, so an emergency stop cuts the work off and is answered as a
 * stop, with neither a retry nor an audit entry.
 */
#include "core/voice/transcribe_upload.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "base/version.h"
#include "core/foundation/audit.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/outbound_lease.h"
#include "core/model/proxy_request.h"
#include "core/voice/dictation.h"
#include "net/https_client.h"

namespace zorvik::voice {

namespace {

// Besides being the code the page sees, this is what transcribe_stop compares to decide on a
// retry, so an error given this code is retried.
constexpr std::string_view kUploadFailed = "upload_failed";
constexpr std::chrono::seconds kExchangeLimit{60};
constexpr std::string_view kDictationWork = "The dictation";

Error upload_failed(std::string message) { return tool_error_with_message(kUploadFailed, std::move(message)); }

// Writes the low byte first whatever the host's byte order, as WAV requires: 0x1234 becomes 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The empty line ends the part's headers. The line break after the value belongs to the next
// delimiter and not to the value.
void text_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

// Counts Unicode scalars, not bytes, so a cut never falls inside a multi-byte character.
std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(unicode::take_scalars(text, count));
}

// The message rule of an answer's `error`: an object's string `message`, else the value as
// compact JSON.
Error answered_error(const Json& error) {
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    return upload_failed(error["message"].get<std::string>());
  return upload_failed(error.dump());
}

// The bearer: the page's when it holds more than white space (sent as given), else the stored
// account's; none when neither has one or the store cannot be read.
std::optional<SecretString> choose_bearer(const std::optional<std::string>& given) {
  if (given && !unicode::trim_white_space(*given).empty()) return SecretString(*given);
  auto stored = foundation::read_bearer_credential_entry();
  if (!stored || !*stored || (*stored)->secret.view().empty()) return std::nullopt;
  return std::move((*stored)->secret);
}

// A proxy's error page may echo the request's headers: the token never reaches the page, the
// standard error stream or the audit log through its message.
Error without_token(Error error, std::string_view token) {
  // An empty token would be found at every position, and the loop below would insert its
  // replacement without end.
  if (token.empty()) return error;
  for (std::size_t at = error.message.find(token); at != std::string::npos; at = error.message.find(token, at))
    error.message.replace(at, token.size(), "[redacted]");
  return error;
}

// One complete exchange, blocking until the transfer ends or `stop` cuts it off. Its failures all
// carry upload_failed; the caller tells a stop apart by the lease and not by this result.
Result<std::string> upload_attempt(const net::HttpsClient& client, const std::string& url, const SecretString& bearer,
                                   std::string_view model, const TranscribeStopArgs& args, std::string_view wav,
                                   std::stop_token stop) {
  // A new random boundary for each attempt, so that it does not turn up inside the audio or the
  // text fields.
  const std::string boundary = "----zorvik-" + uuid_simple_text(random_uuid_v4());
  const std::string body = multipart_body(boundary, model, args.language, args.prompt, wav);
  std::vector<std::string> headers{"Authorization: Bearer " + bearer.view(),
                                   "Content-Type: multipart/form-data; boundary=" + boundary,
                                   "X-Zorvik-Surface: voice.dictate"};
  net::BoundedBody answer;
  net::HttpBodySink sink = net::bounded_body_sink(answer, kTranscribeAnswerBound);
  const net::TransferOutcome outcome = client.post(url, headers, body, sink, stop);
  // This header line is a second copy of the token beside `bearer`. It is wiped as soon as the
  // transfer is over, ahead of the returns below.
  secure_wipe(headers[0]);
  // Tested before the transfer's end, so an oversized answer is named as such however the transfer
  // finished.
  if (answer.too_large)
    return fail(upload_failed("request failed: the answer is larger than " + std::to_string(kTranscribeAnswerBound) +
                              " bytes"));
  if (outcome.end != net::TransferEnd::complete) {
    const std::string why = outcome.error.message.empty() ? "the transfer ended early" : outcome.error.message;
    return fail(upload_failed("request failed: " + why));
  }
  auto text = read_transcription_answer(answer.status, answer.body);
  if (!text) return fail(without_token(std::move(text.error()), bearer.view()));
  return text;
}

// `duration_ms` is the recording's length, not the upload's, and `bytes_uploaded` is the WAV
// file's size even when the failure came before anything was sent. The result of the append is
// ignored, so a failing audit log does not change what the page is told.
void audit_failure(const Error& error, std::uint64_t bytes_uploaded, std::uint64_t duration_ms,
                   std::string_view model) {
  foundation::AuditEvent event;
  event.kind = "voice.transcribe_failed";
  event.severity = "warning";
  event.summary = "Voice note transcription failed: " + error.code;
  event.surface = "voice";
  event.details = Json{{"bytesUploaded", bytes_uploaded},
                       {"durationMs", duration_ms},
                       {"errorKind", error.code},
                       {"message", first_chars(error.message, 240)},
                       {"model", std::string(model)}};
  event.appVersion = std::string(kAppVersion);
  (void)foundation::append_audit_event(std::move(event));
}

}  // namespace

// Null stands for no arguments and leaves the defaults; any other value that is not an object is
// refused.
Result<TranscribeStopArgs> read_transcribe_stop_args(const Json& value) {
  TranscribeStopArgs args;
  if (value.is_null()) return args;
  ZORVIK_TRY(json_field::is_object(value, "TranscribeStopArgs"));
  // The four keys go through the same check into their fields, and the first one refused ends the
  // reading with its error.
  for (auto [key, into] : {std::pair{"model", &args.model}, std::pair{"language", &args.language},
                           std::pair{"prompt", &args.prompt}, std::pair{"bearer_token", &args.bearer_token}}) {
    *into = ZORVIK_TRY(json_field::optional_string(value, key));
  }
  return args;
}

// Builds a 44-byte header followed by the samples. An empty recording still gives a valid header
// with a data size of 0, and transcribe_stop sends it like any other.
std::string wav_file(std::span<const std::int16_t> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 1000 samples make 2000 data bytes, a size
  // field of 2036 and a file of 2044 bytes.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  // The length of the format fields that follow, from the PCM tag to the bit depth: 2 + 2 + 4 + 4
  // + 2 + 2.
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // one channel
  put_u32(out, kDictationRate);
  // Bytes per second: the rate times one channel of two bytes. The next two fields are the bytes
  // per frame and the bits per sample, so a change of sample format must alter all three.
  put_u32(out, kDictationRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

std::string multipart_body(std::string_view boundary, std::string_view model,
                           const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                           std::string_view wav) {
  std::string out;
  out.reserve(wav.size() + 512);
  text_part(out, boundary, "model", model);
  text_part(out, boundary, "response_format", "json");
  // An absent language or prompt sends no part at all, which the receiver can tell from an empty
  // one.
  if (language) text_part(out, boundary, "language", *language);
  if (prompt) text_part(out, boundary, "prompt", *prompt);
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  out += "Content-Type: audio/wav\r\n\r\n";
  out += wav;
  // The line break belongs to the closing delimiter, so the file part holds exactly the WAV bytes.
  // The two dashes after the boundary mark the end of the form.
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

Result<std::string> read_transcription_answer(std::uint16_t status, std::string_view body) {
  // Invalid UTF-8 is repaired first, so both the transcript and any error text quoted from the
  // body are valid.
  const std::string valid = unicode::to_valid_utf8(body);
  const std::string_view trimmed = unicode::trim_white_space(valid);
  auto parsed = parse_json_strict(trimmed);
  if (status < 200 || status > 299) {
    // An error page is never taken for the user's words.
    if (parsed && parsed->is_object() && parsed->contains("error")) return fail(answered_error((*parsed)["error"]));
    return fail(upload_failed("HTTP " + std::to_string(status) + ": " + first_chars(trimmed, 200)));
  }
  // Three successful shapes are accepted: a JSON string, an object with `text`, and plain text.
  if (parsed && parsed->is_string()) return std::string(unicode::trim_white_space(parsed->get<std::string>()));
  if (parsed && parsed->is_object()) {
    // Looked at before `text`, so a 2xx answer that carries an error fails even if a text stands
    // beside it.
    if (parsed->contains("error")) return fail(answered_error((*parsed)["error"]));
    const auto text = parsed->find("text");
    // An object without a string `text` counts as a recording with no words, not as a failure.
    if (text == parsed->end() || !text->is_string()) return std::string();
    return std::string(unicode::trim_white_space(text->get<std::string>()));
  }
  // Markup under a success status is a page from something in between, so it is refused before the
  // plain-text case below could take it for speech.
  if (trimmed.starts_with("<")) return fail(upload_failed("unexpected response: " + first_chars(trimmed, 200)));
  // Also reached by JSON that is neither string nor object: a plain answer of 42 parses as a
  // number and is returned as the text "42".
  return std::string(trimmed);
}

// The capture is taken out at the start, so the recording is used up whatever happens later: after
// a failed upload, another call answers not_recording unless a new dictation has begun.
Result<OrderedJson> transcribe_stop(const TranscribeStopArgs& args) {
  auto capture = take_dictation_capture();
  if (!capture) return fail(tool_error_new("not_recording", "no recording in progress to stop"));
  if (dictation_cancelled_by_stop(*capture)) return fail(voice_stopped_error(kDictationWork));
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - capture->started).count());
  std::vector<std::int16_t> samples;
  {
    // The samples are shared with the capture side, so they are swapped out under their lock,
    // which also avoids copying the recording.
    std::lock_guard lock(capture->samples->mutex);
    samples.swap(capture->samples->samples);
  }
  // Let go of before the file is built and sent, so that nothing the capture owns is held through
  // a slow exchange.
  capture.reset();
  const std::string wav = wav_file(samples);
  samples = {};
  const std::uint64_t bytes_uploaded = wav.size();
  const std::string model_name = args.model.value_or(std::string(kDefaultTranscribeModel));

  const auto bearer = choose_bearer(args.bearer_token);
  if (!bearer)
    return fail(tool_error_new("missing_bearer", "no tenant bearer token; complete the wizard before using dictation"));
  // Failures passed through here are audited once and then returned. A missing bearer and the ends
  // by the emergency stop bypass it.
  const auto finish_failed = [&](const Error& error) -> Result<OrderedJson> {
    audit_failure(error, bytes_uploaded, duration_ms, model_name);
    return fail(error);
  };
  auto url = model::model_proxy_url("/audio/transcriptions");
  if (!url) return finish_failed(upload_failed(url.error().message));
  net::HttpsSettings settings;
  settings.user_agent = "zorvik-studio/" + std::string(kAppVersion);
  settings.connect_timeout = kExchangeLimit;
  settings.read_timeout = kExchangeLimit;
  settings.total_timeout = kExchangeLimit;
  auto client = net::HttpsClient::build(std::move(settings));
  if (!client) return finish_failed(upload_failed("request failed: " + client.error().message));

  // Each attempt races the stop: an engage cuts the upload off, and that is no failure to audit.
  auto lease = ZORVIK_TRY(take_voice_lease());
  const auto attempt = [&]() -> Result<std::string> {
    // Needed for the retry as well: both attempts use the same lease, so a stop engaged and
    // released between them still prevents the second upload.
    if (foundation::outbound_lease_stop(lease.epoch())) return fail(voice_stopped_error(kDictationWork));
    // Stays empty if the raced body never ran, which the check after the race turns into an upload
    // failure.
    std::optional<Result<std::string>> answered;
    const foundation::LeaseRaceEnd ended =
        foundation::run_lease_raced(lease, std::nullopt, {}, [&](std::stop_token stop) {
          answered.emplace(upload_attempt(**client, *url, *bearer, model_name, args, wav, stop));
        });
    // Decided before the answer is looked at, so an upload cut off by the stop is not mistaken for
    // a failed one and retried.
    if (ended.lease_ended) return fail(voice_stopped_error(kDictationWork));
    if (!answered) return fail(upload_failed("request failed: no thread could watch the emergency stop"));
    return std::move(*answered);
  };
  Result<std::string> text = attempt();
  // Error statuses and errors inside an answer are retried as well as broken transfers, since they
  // share the code. The first failure goes only to the diagnostic line; the audit log gets the
  // error of the last attempt.
  if (!text && text.error().code == kUploadFailed) {
    diagnostic_line("transcribe",
                    "upload attempt 0 failed: " + text.error().code + " (" + text.error().message + "); retrying once");
    text = attempt();
  }
  if (!text &&
      (text.error().code == foundation::kInputHaltedCode || text.error().code == foundation::kInputCancelledCode))
    return fail(std::move(text.error()));
  if (!text) return finish_failed(text.error());
  OrderedJson reply = OrderedJson::object();
  reply["text"] = std::move(*text);
  reply["duration_ms"] = duration_ms;
  // The size of the WAV file alone, without the form around it, and counted once even when a retry
  // sent it twice.
  reply["bytes_uploaded"] = bytes_uploaded;
  return reply;
}

}  // namespace zorvik::voice
