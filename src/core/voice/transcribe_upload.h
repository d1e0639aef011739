// Dictation's upload: the stop command takes the recording, packs it as a 16 kHz mono WAV file in
// memory and posts it as multipart/form-data to the model proxy's transcription route through
// the program's HTTPS client (the account's token stays in this process; nothing is written to
// disk), retrying a failed attempt once; a failed transcription is audited.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::voice {

inline constexpr std::string_view kDefaultTranscribeModel = "whisper-1";
// The most of an answer that is read; a longer one fails the attempt.
inline constexpr std::size_t kTranscribeAnswerBound = 1 << 20;

struct TranscribeStopArgs {
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<std::string> bearer_token;
};
// The `args` record: each key a text, missing or null; other keys ignored.
Result<TranscribeStopArgs> read_transcribe_stop_args(const Json& value);

// The RIFF/WAVE file of the samples: 44 header bytes, then 2 bytes a sample, little-endian.
std::string wav_file(std::span<const std::int16_t> samples);

// The request body: the parts model, response_format "json", language and prompt when given, and
// the file "audio.wav", each line ended by CR LF, closed by the boundary's last line.
std::string multipart_body(std::string_view boundary, std::string_view model,
                           const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                           std::string_view wav);

// The transcription an answer carries, or the attempt's "upload_failed" error.
Result<std::string> read_transcription_answer(std::uint16_t status, std::string_view body);

// The stop command's work: the reply {text, duration_ms, bytes_uploaded}, or "not_recording",
// "missing_bearer" or "upload_failed"; "input_halted" (or "input_cancelled" once released) for a
// recording the emergency stop cancelled or an upload it cut off, neither of them audited.
Result<OrderedJson> transcribe_stop(const TranscribeStopArgs& args);

}  // namespace zorvik::voice
