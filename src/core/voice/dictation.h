// Dictation's recording side: the default input recorded whole as 16 kHz mono PCM16 into the one
// process-wide `dictation_slot`, by a worker that is the microphone's twin; cancel throws the
// recording away, and the stop command (transcribe_upload.h) takes it to upload. An engage of the
// emergency stop closes the recording's stream and cancels it: it is never uploaded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "core/voice/mic_capture.h"
#include "platform/runtime.h"

namespace zorvik::voice {

inline constexpr std::uint32_t kDictationRate = 16000;
// Four seconds: a short note never makes the list grow.
inline constexpr std::size_t kDictationInitialSamples = 64000;

// The recording, shared by the capture callback and the record of the dictation.
struct DictationSamples {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

// The one active dictation. Dropping it without a stop message also ends its worker (the stop
// channel then has no sending end left).
struct DictationCapture {
  // Declared first so that it is joined last, after the stop below has been sent.
  std::optional<std::jthread> worker;
  // The stop's lease epoch the recording began under; once it no longer holds, the recording
  // is cancelled (its stream closed by `halt_watch`) and a new start may replace it.
  std::uint64_t lease_epoch = 0;
  platform::TaskHandle halt_watch;
  platform::Clock::time_point started;
  std::shared_ptr<DictationSamples> samples;
  StopSender stop;
};

// At most one dictation for the whole process. The slot holds a shared pointer so that a look at
// whether it is taken copies nothing but the pointer.
Slot<std::shared_ptr<DictationCapture>>& dictation_slot();

// The capture callback: every block mixed to mono, resampled to 16 kHz, converted by the PCM16
// rule and appended; no framing, no pause, no limit.
class DictationCallback {
 public:
  DictationCallback(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<DictationSamples> samples);
  void on_samples(std::span<const float> block);

 private:
  float ratio_;
  std::uint16_t channels_;
  std::shared_ptr<DictationSamples> samples_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<std::int16_t> converted_;
};

// Whether the stop cancelled the recording.
bool dictation_cancelled_by_stop(const DictationCapture& capture);

// Starts recording the default input; refuses a second dictation while one is active, and any
// while the stop is engaged.
Result<void> transcribe_start();
// Takes the active dictation out of the slot (a new start may succeed from here on), stops its
// worker and waits for it: no sample is appended after this returns. Null when none was active.
std::shared_ptr<DictationCapture> take_dictation_capture();
// Whether a dictation was active (its recording is discarded).
bool transcribe_cancel();

}  // namespace zorvik::voice
