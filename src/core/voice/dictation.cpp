/*
 * Records the default microphone into one growing list of PCM16 samples. transcribe_start takes a
 * lease, arms a watch on the emergency stop and starts a worker, then stores the dictation once
 * that worker has reported that it runs. The worker holds the input stream open, and its callback
 * converts each block and appends it to samples shared with the stored record.
 * take_dictation_capture reverses this: it empties the slot, sends the stop and joins the worker,
 * after which the recording can be read whole.
 */
#include "core/voice/dictation.h"

#include <utility>

#include "base/diagnostic.h"
#include "platform/audio_capture.h"

namespace zorvik::voice {

namespace {

constexpr std::string_view kDictationPermissionMessage =
    "The sound server refused the microphone. Check that it is not muted or blocked in the sound server's input "
    "settings (Settings → Sound → Input, or the Input Devices tab of the volume control), then dictate again.";
constexpr std::string_view kDictationNoInputMessage =
    "No microphone found for dictation. Plug one in, or choose one in the sound server's input settings "
    "(Settings → Sound → Input, or the Input Devices tab of the volume control).";

// Copied into the worker's function, so the samples and channels it points to outlive the call
// that started the worker.
struct DictationStart {
  platform::AudioInputDevice device;
  std::shared_ptr<DictationSamples> samples;
  WorkerChannels channels;
};

void run_dictation_worker(const DictationStart& start, std::stop_token stop_token) {
  // One callback object serves the whole stream, so its scratch vectors keep their capacity from
  // block to block.
  auto callback = std::make_shared<DictationCallback>(start.device.sample_rate, start.device.channels, start.samples);
  hold_input_stream(
      start.device, [callback](std::span<const float> block) { callback->on_samples(block); }, "voice-transcribe",
      [](const std::string& text) { return stream_open_error(text, kDictationPermissionMessage); }, start.channels,
      stop_token);
}

}  // namespace

Slot<std::shared_ptr<DictationCapture>>& dictation_slot() {
  static Slot<std::shared_ptr<DictationCapture>> slot;
  return slot;
}

DictationCallback::DictationCallback(std::uint32_t sample_rate, std::uint16_t channels,
                                     std::shared_ptr<DictationSamples> samples)
    : ratio_(static_cast<float>(kDictationRate) / static_cast<float>(sample_rate)),
      channels_(channels),
      samples_(std::move(samples)) {}

void DictationCallback::on_samples(std::span<const float> block) {
  // The conversion works on the callback's own buffers; the lock below covers just the append. At
  // 48 kHz stereo, a block of 960 values becomes 480 mono samples and then 160 at 16 kHz.
  resample_linear_into(mix_to_mono(block, channels_, mono_), ratio_, resampled_);
  converted_.resize(resampled_.size());
  for (std::size_t i = 0; i < resampled_.size(); ++i) converted_[i] = pcm16_sample(resampled_[i]);
  std::lock_guard lock(samples_->mutex);
  samples_->samples.insert(samples_->samples.end(), converted_.begin(), converted_.end());
}

bool dictation_cancelled_by_stop(const DictationCapture& capture) {
  return foundation::outbound_lease_stop(capture.lease_epoch).has_value();
}

Result<void> transcribe_start() {
  auto lease = ZORVIK_TRY(take_voice_lease());
  // The slot may be empty or hold a null pointer, hence two tests. A dictation the stop has
  // cancelled does not block a new one.
  const auto active = dictation_slot().get();
  if (active && *active && !dictation_cancelled_by_stop(**active))
    return fail(tool_error_new("already_recording", "a transcription session is already in progress; stop it first"));
  auto device = platform::default_audio_input();
  if (!device) {
    if (device.error().no_device) return fail(tool_error_new("no_input_device", kDictationNoInputMessage));
    return fail(audio_failed_error("default_input_config: " + device.error().text));
  }
  auto samples = std::make_shared<DictationSamples>();
  samples->samples.reserve(kDictationInitialSamples);
  DictationStart start{*device, samples, WorkerChannels{}};
  StopSender stop(start.channels.stop);
  // Read now because the lease is moved into the watch below, while the stored record still needs
  // the epoch.
  const std::uint64_t lease_epoch = lease.epoch();
  // Watching first: a stop engaged while the stream opens still reaches the worker.
  platform::TaskHandle halt_watch = stop_worker_on_halt("voice-dictate-halt", std::move(lease), start.channels.stop);
  if (!halt_watch.valid()) return fail(audio_failed_error("spawn worker: the thread could not be created"));
  auto worker = ZORVIK_TRY(start_audio_worker(
      "zorvik-transcribe", start.channels, [start](std::stop_token token) { run_dictation_worker(start, token); },
      "capture worker panicked at startup"));
  // An overlapping start that stored its dictation meanwhile is replaced here; its worker ends
  // with its stop sender and its recording is lost.
  dictation_slot().put(std::make_shared<DictationCapture>(
      DictationCapture{std::move(worker), lease_epoch, std::move(halt_watch), platform::Clock::now(),
                       std::move(samples), std::move(stop)}));
  return {};
}

// Emptying the slot first means that of two overlapping calls one gets the recording and the other
// null.
std::shared_ptr<DictationCapture> take_dictation_capture() {
  std::shared_ptr<DictationCapture> capture = dictation_slot().take().value_or(nullptr);
  if (!capture) return nullptr;
  // Must precede the join, which sends no stop of its own and would wait on a worker still holding
  // its stream.
  capture->stop.stop();
  if (capture->worker && capture->worker->joinable()) capture->worker->join();
  return capture;
}

bool transcribe_cancel() { return take_dictation_capture() != nullptr; }

}  // namespace zorvik::voice
