/*
 * Turns voice command requests into calls on sessions, the microphone, playback and transcription,
 * and their results into JSON. A body reads its arguments first, and a bad one returns before
 * anything is started; the operation then runs either directly or through a blocking section off
 * the shared workers. Operations without a value of their own mostly answer null through
 * status_outcome. No state is kept here: the session id in the request ties one command to the
 * next.
 */
#include "core/voice/commands.h"

#include <functional>
#include <string>
#include <utility>

#include "core/voice/dictation.h"
#include "core/voice/mic_capture.h"
#include "core/voice/playback.h"
#include "core/voice/transcribe_upload.h"
#include "core/voice/voice_session.h"
#include "platform/runtime.h"

namespace zorvik::voice {

namespace {

using foundation::CommandOutcome;
using foundation::CommandRequest;

// Owns both strings, so the work can use them or move the payload out without touching the
// request.
struct SendArgs {
  std::string session_id;
  std::string payload;  // `json_event` or `audio_b64`
};

// The key is a template argument so that each instantiation is a plain function of one Json value,
// the shape arg_record is given. Fields are read in order, and the first bad one decides the
// error.
template <const char* PayloadKey>
Result<SendArgs> read_send_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "args"));
  auto id = ZORVIK_TRY(json_field::string(value, "session_id"));
  auto payload = ZORVIK_TRY(json_field::string(value, PayloadKey));
  return SendArgs{std::move(id), std::move(payload)};
}

// Named arrays, because a string literal cannot itself be a template argument.
constexpr char kJsonEvent[] = "json_event";
constexpr char kAudio[] = "audio_b64";

// Playback's {session_id, audio_b64}: the same record as a session's audio.
constexpr auto read_enqueue_args = read_send_args<kAudio>;

// The stop's `args`: missing or null gives every default.
std::expected<TranscribeStopArgs, OrderedJson> transcribe_stop_args(const CommandRequest& call) {
  // An absent member is answered here with the defaults; a null one is present, so it goes on to
  // read_transcribe_stop_args.
  if (!call.args.is_object() || !call.args.contains("args")) return TranscribeStopArgs{};
  return foundation::arg_record(call, "args", read_transcribe_stop_args);
}

// Connecting and waiting for room in a session's queue block: off the shared workers.
template <typename T>
T blocking(const char* name, std::function<T()> work) {
  // An empty result means the work ended without a value and becomes an "internal" error. T must
  // therefore be a type that can hold an error, such as Result.
  auto out = platform::run_blocking_section<T>(name, std::move(work));
  if (!out) return fail(tool_error_new("internal", "the command's work ended without an answer"));
  return std::move(*out);
}

// A failure leaves through ZORVIK_TRY in the form command_status_to_json gives it; success has
// nothing to tell and becomes null.
CommandOutcome status_outcome(Result<void> outcome) {
  ZORVIK_TRY(foundation::command_status_to_json(std::move(outcome)));
  return OrderedJson(nullptr);
}

}  // namespace

// The options are checked on the calling worker; only the connecting itself is moved off it.
CommandOutcome voice_session_open_body(const CommandRequest& call) {
  auto opts = ZORVIK_TRY(foundation::arg_record(call, "opts", read_voice_open_opts));
  auto opened = blocking<Result<VoiceSessionInfo>>(
      "voice-open", [&]() -> Result<VoiceSessionInfo> { return open_voice_session(opts, call.app); });
  if (!opened) return foundation::command_answer_to_json(fail(opened.error()));
  return to_json(*opened);
}

// The event text is moved into the call, since nothing reads it afterwards.
CommandOutcome voice_session_send_event_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_send_args<kJsonEvent>));
  return status_outcome(blocking<Result<void>>(
      "voice-send", [&] { return voice_session_send(args.session_id, std::move(args.payload)); }));
}

// The audio is passed on still in base64; this body does not decode it.
CommandOutcome voice_session_send_audio_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_send_args<kAudio>));
  return status_outcome(
      blocking<Result<void>>("voice-send", [&] { return voice_append_input_audio(args.session_id, args.payload); }));
}

// Without sessions the answer is an empty array, not null.
CommandOutcome voice_session_list_body(const CommandRequest&) {
  OrderedJson out = OrderedJson::array();
  for (const auto& info : list_voice_sessions()) out.push_back(to_json(info));
  return out;
}

// Runs directly on the calling worker, unlike opening and sending.
CommandOutcome voice_session_close_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return status_outcome(close_voice_session(id));
}

// The lambda borrows the id by reference, which works because the body stays in place until the
// section has returned.
CommandOutcome voice_mic_start_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(
      blocking<Result<OrderedJson>>("voice-mic-start", [&] { return mic_start(id); }));
}

CommandOutcome voice_mic_stop_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(
      blocking<Result<OrderedJson>>("voice-mic-stop", [&] { return mic_stop(id); }));
}

CommandOutcome voice_mic_status_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(mic_status(id));
}

// Answers null whenever both arguments are valid; nothing from mic_set_paused itself is reported.
CommandOutcome voice_mic_set_paused_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  auto paused = ZORVIK_TRY(foundation::arg_bool(call, "paused"));
  mic_set_paused(id, paused);
  return OrderedJson(nullptr);
}

// Beyond a bad session id argument there is no error path: whatever mic_apm_status returns is the
// answer.
CommandOutcome voice_mic_apm_status_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return OrderedJson(mic_apm_status(id));
}

CommandOutcome voice_playback_start_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(
      blocking<Result<OrderedJson>>("voice-playback-start", [&] { return playback_start(id); }));
}

// Queued directly on the calling worker, without a blocking section. On success the value from
// playback_enqueue becomes the answer itself, not a member of an object.
CommandOutcome voice_playback_enqueue_pcm_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_enqueue_args));
  auto appended = playback_enqueue(args.session_id, args.payload);
  if (!appended) return foundation::command_answer_to_json(fail(appended.error()));
  return OrderedJson(*appended);
}

// Answers in the same way as the enqueue: the bare value on success, the converted error
// otherwise.
CommandOutcome voice_playback_clear_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  auto dropped = playback_clear(id);
  if (!dropped) return foundation::command_answer_to_json(fail(dropped.error()));
  return OrderedJson(*dropped);
}

CommandOutcome voice_playback_status_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(playback_status(id));
}

// Stopping goes through a blocking section as starting does, while status, enqueue and clear do
// not.
CommandOutcome voice_playback_stop_body(const CommandRequest& call) {
  auto id = ZORVIK_TRY(foundation::arg_string(call, "sessionId"));
  return foundation::command_answer_to_json(
      blocking<Result<OrderedJson>>("voice-playback-stop", [&] { return playback_stop(id); }));
}

CommandOutcome voice_transcribe_start_body(const CommandRequest&) {
  return status_outcome(blocking<Result<void>>("voice-transcribe-start", [] { return transcribe_start(); }));
}

// Calls run_blocking_section directly because a plain bool cannot carry the error that blocking
// would return. Work that ends without a value is answered as false, so this command reports no
// error.
CommandOutcome voice_transcribe_cancel_body(const CommandRequest&) {
  return OrderedJson(platform::run_blocking_section<bool>("voice-transcribe-cancel", [] {
                       return transcribe_cancel();
                     }).value_or(false));
}

// The arguments are read before the section starts, so a malformed record returns its error
// without transcribe_stop being called.
CommandOutcome voice_transcribe_stop_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(transcribe_stop_args(call));
  return foundation::command_answer_to_json(
      blocking<Result<OrderedJson>>("voice-transcribe-stop", [&] { return transcribe_stop(args); }));
}

}  // namespace zorvik::voice
