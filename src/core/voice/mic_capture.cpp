/*
 * Captures the microphone for voice sessions and supplies the sample conversion, stream and worker
 * helpers that dictation also uses. mic_start takes a lease, arms the stop watch, starts a worker
 * and registers the capture under its session id. On the worker, the device's blocks go through
 * MicCallback, which mixes, resamples and cuts them into fixed frames, then queues each as base64
 * PCM16; a separate forwarder task passes the queue to the session. Counters and the pause flag
 * are shared between the registry and the callback, so status and pause act on a running stream.
 * mic_stop removes the capture, signals the worker and waits for it, and the worker in turn gives
 * the forwarder a bounded time to finish.
 */
#include "core/voice/mic_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/diagnostic.h"
#include "base/keyed_registry.h"
#include "core/voice/voice_session.h"
#include "platform/audio_capture.h"
#include "platform/runtime.h"

namespace zorvik::voice {

namespace {

using platform::Clock;

constexpr std::string_view kPermissionMessage =
    "The sound server refused the microphone. Check that it is not muted or blocked in the sound server's input "
    "settings (Settings → Sound → Input, or the Input Devices tab of the volume control), then try again.";
constexpr std::string_view kNoInputMessage =
    "No microphone found. Plug one in, or choose one in the sound server's input settings (Settings → Sound → "
    "Input, or the Input Devices tab of the volume control).";

// A stalled relay must not hold a stop: what the forwarder has not queued by then is dropped.
constexpr std::chrono::seconds kForwarderDrain{2};

Error unknown_mic_session_error(std::string_view id) {
  return tool_error_with_message(
      "unknown_session", "no voice session with id " + std::string(id) + ". Open one first via voice_session_open.");
}

// Rounds to the nearest whole count and saturates instead of overflowing: 2.5 gives 3, while -4
// and NaN give 0. The negated comparison is what catches NaN. The upper test is needed because
// converting a float beyond the integer's range is undefined.
std::uint64_t round_to_count(float value) {
  const float rounded = std::round(value);
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= static_cast<float>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// One running or halted capture, held in the registry under its session id. The shared pointers
// are the same objects the callback uses, so a change or a reading through this record concerns
// the live stream.
struct MicCapture {
  // Declared first so that it is joined last, after the stop below has been sent.
  std::optional<std::jthread> worker;
  // The lease epoch the capture was started under: once it no longer holds, the capture is over
  // (its stream closed by `halt_watch`, its frames dropped) and a new start may replace it.
  std::uint64_t lease_epoch = 0;
  platform::TaskHandle halt_watch;
  std::string device_name;
  Clock::time_point started;
  std::shared_ptr<MicCounters> counters;
  std::shared_ptr<MicPause> paused;
  std::shared_ptr<std::atomic<bool>> apm_active;
  StopSender stop;
};

KeyedRegistry<MicCapture>& mic_captures() {
  static KeyedRegistry<MicCapture> captures;
  return captures;
}

// What the worker needs, copied into its thread function so that nothing refers back to the stack
// of mic_start.
struct WorkerStart {
  std::string session_id;
  std::uint64_t lease_epoch = 0;
  platform::AudioInputDevice device;
  std::shared_ptr<MicCounters> counters;
  std::shared_ptr<MicPause> paused;
  WorkerChannels channels;
};

// Appends the capture's frames to its session one after another, so that they reach the relay in
// capture order; ends once the capture has closed the channel and it is drained. Frames still
// waiting when the stop is engaged are dropped, never sent later.
void run_forwarder(const std::string& session_id, std::uint64_t lease_epoch,
                   const std::shared_ptr<platform::Channel<std::string>>& frames) {
  for (;;) {
    auto next = frames->recv();
    if (next.status != platform::RecvStatus::value) return;
    // Continues rather than returns, so the queue is still emptied until the channel closes, with
    // the frames discarded.
    if (foundation::outbound_lease_stop(lease_epoch)) continue;
    (void)voice_append_input_audio(session_id, *next.value);
  }
}

void run_mic_worker(const WorkerStart& start, std::stop_token stop_token) {
  platform::TaskHandle forwarder;
  // The queue is bounded and filled with try_send, so a slow session costs frames instead of
  // holding up the audio callback. A refused frame makes the callback's forward function return
  // false and is left out of frames_sent.
  auto frames = std::make_shared<platform::Channel<std::string>>(kForwardBacklog);
  // A frame made after the stop was engaged is not taken (nor counted as sent): between the engage
  // and the close of the stream the device may still hand over a block or two.
  auto callback = std::make_shared<MicCallback>(start.device.sample_rate, start.device.channels, start.counters,
                                                start.paused, [frames, epoch = start.lease_epoch](std::string frame) {
                                                  return !foundation::outbound_lease_stop(epoch) &&
                                                         frames->try_send(std::move(frame));
                                                });
  hold_input_stream(
      start.device, [callback](std::span<const float> block) { callback->on_samples(block); }, "voice-mic",
      [](const std::string& text) { return stream_open_error(text); }, start.channels, stop_token,
      [&] {
        // Started from the playing hook; if the hook is not reached, the handle stays invalid and
        // the join below is skipped.
        forwarder =
            platform::spawn_blocking("voice-mic-forward", [id = start.session_id, epoch = start.lease_epoch, frames](
                                                              std::stop_token) { run_forwarder(id, epoch, frames); });
      });
  // Closing lets the forwarder send what is queued and then end. Without it the forwarder would
  // keep waiting for frames and the join below would run to its two-second limit.
  frames->close();
  // The stop answers once the frames captured before it are queued for the session, so that what
  // the page sends after the stop (the end of the owner's turn) follows the last of them.
  if (forwarder.valid() && !forwarder.join(Clock::now() + kForwarderDrain)) forwarder.detach();
}

// Each counter is loaded by itself, so during a capture the figures may be a block apart. The
// elapsed time is measured up to this call, pauses included.
OrderedJson mic_stats(const std::string& session_id, const MicCapture& capture) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = session_id;
  out["frames_sent"] = capture.counters->frames_sent.load();
  out["samples_captured"] = capture.counters->samples_captured.load();
  out["elapsed_ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - capture.started).count());
  out["level"] = capture.counters->level.load(std::memory_order_relaxed);
  return out;
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> input, float ratio) {
  std::vector<float> out;
  resample_linear_into(input, ratio, out);
  return out;
}

// Linear interpolation: output j is read at input position j / ratio, between the two neighbouring
// samples. With input {0, 1} and ratio 2, four outputs are read at 0, 0.5, 1 and 1.5, giving {0,
// 0.5, 1, 1}. Each call starts again at position 0, carrying nothing over from the previous block.
// The input must not be a view of `out`, which is cleared first.
void resample_linear_into(std::span<const float> input, float ratio, std::vector<float>& out) {
  out.clear();
  const std::size_t n = input.size();
  if (n == 0) return;
  // Equal rates are copied unchanged, within a tolerance for float rounding.
  if (std::fabs(ratio - 1.0f) < 1e-6f) {
    out.assign(input.begin(), input.end());
    return;
  }
  const std::uint64_t m = round_to_count(static_cast<float>(n) * ratio);
  // The cap limits just the memory reserved up front, to 1,048,576 samples; a longer result still
  // grows as it is filled.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m, 1u << 20)));
  const float step = 1.0f / ratio;
  float p = 0.0f;
  for (std::uint64_t j = 0; j < m; ++j) {
    const auto i = static_cast<std::size_t>(p);
    // Both indexes are held to the last sample, since the final positions can lie beyond it; there
    // the last value is repeated.
    const float a = input[std::min(i, n - 1)];
    const float b = input[std::min(i + 1, n - 1)];
    out.push_back((b - a) * (p - static_cast<float>(i)) + a);
    p += step;
  }
}

// Averages the channels of each interleaved frame: stereo {0.2, 0.4, -1, 1} gives {0.3, 0}. The
// result is a view, either of `block` itself when there is nothing to mix or of `scratch`, so it
// is valid just as long as that buffer is left unchanged.
std::span<const float> mix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<float>& scratch) {
  if (channels < 2) return block;
  // Integer division drops an incomplete last frame: five values in stereo make two frames.
  const std::size_t frames = block.size() / channels;
  scratch.resize(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += block[k * channels + c];
    scratch[k] = sum / static_cast<float>(channels);
  }
  return scratch;
}

// Scales by 32767 on both sides, so 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384; louder
// input is clipped. NaN is answered first because clamping lets it through and its conversion to
// an integer is undefined.
std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::string pcm16_base64(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float x : samples) {
    // Unsigned, so that the split into bytes works on the plain bit pattern, low byte first:
    // -32767 is 0x8001 and is stored as 01 80.
    const auto v = static_cast<std::uint16_t>(pcm16_sample(x));
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return base64::encode(bytes, base64::Form::standard);
}

Error audio_failed_error(std::string message) { return tool_error_with_message("audio_failed", std::move(message)); }

// Tells a refused microphone from other failures by searching the error text for lower-case
// phrases. A match yields the caller's permission message; otherwise the original text is kept in
// an audio_failed error.
Error stream_open_error(const std::string& text, std::string_view permission_message) {
  for (const char* refusal : {"permission", "denied", "not authorized"}) {
    if (text.find(refusal) != std::string::npos) return tool_error_new("permission_required", permission_message);
  }
  return audio_failed_error("build_input_stream: " + text);
}

Error stream_open_error(const std::string& text) { return stream_open_error(text, kPermissionMessage); }

Result<foundation::OutboundLease> take_voice_lease() {
  auto lease = foundation::begin_outbound_lease();
  if (lease) return std::move(*lease);
  return fail(voice_stopped_error("The voice work"));
}

// While the stop is engaged its own refusal is returned. Otherwise the work was cancelled by a
// stop no longer in force, and the message says it can be started again.
Error voice_stopped_error(std::string_view what) {
  if (auto halted = foundation::input_halted_refusal()) return std::move(*halted);
  return tool_error_with_message(foundation::kInputCancelledCode,
                                 std::string(what) + " was cancelled by STOP ALL; start it again to continue.");
}

// The watch puts its message into the same channel that the callers give to their StopSender, so
// the worker has one place to listen for both kinds of stop. The lambda holds its own copies of
// the lease and the channel pointer.
platform::TaskHandle stop_worker_on_halt(std::string name, foundation::OutboundLease lease,
                                         std::shared_ptr<platform::Channel<bool>> stop) {
  return platform::spawn_blocking(std::move(name), [lease, stop](std::stop_token token) mutable {
    if (foundation::poll_input_halt_watch(lease, token)) (void)stop->try_send(true);
  });
}

// Blocks the caller until the worker reports on its start-up, so a returned thread means that the
// report was a success. The `panicked` text is used when the channel closes with no report.
Result<std::jthread> start_audio_worker(std::string name, const WorkerChannels& channels, platform::TaskFn body,
                                        std::string_view panicked) {
  auto worker = platform::start_named_thread(
      std::move(name), [startup = channels.startup, body = std::move(body)](std::stop_token token) {
        body(token);
        // A worker that ended without a report leaves the start-up channel closed, never silent.
        startup->close();
      });
  if (!worker) return fail(audio_failed_error("spawn worker: the thread could not be created"));
  auto report = channels.startup->recv();
  if (report.status != platform::RecvStatus::value) {
    // Detached because destroying a joinable jthread would join it.
    worker->detach();
    return fail(audio_failed_error(std::string(panicked)));
  }
  if (!*report.value) {
    // After a reported failure the worker is waited for, so the caller gets the error once the
    // thread is gone.
    worker->join();
    return fail(report.value->error());
  }
  return std::move(*worker);
}

// Opens the capture stream on the calling thread and hands the result, open or failed, to
// hold_stream. The tag is copied into a string because the error callback may run later than the
// view it came from is valid.
void hold_input_stream(const platform::AudioInputDevice& device, platform::AudioCaptureStream::DataCallback on_data,
                       std::string_view tag, const std::function<Error(const std::string&)>& open_error,
                       const WorkerChannels& channels, std::stop_token stop_token,
                       const std::function<void()>& on_playing) {
  hold_stream(platform::AudioCaptureStream::open(
                  device, std::move(on_data),
                  [tag = std::string(tag)](const std::string& text) { diagnostic_line(tag, "stream error: " + text); }),
              open_error, channels, stop_token, on_playing);
}

MicCallback::MicCallback(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<MicCounters> counters,
                         std::shared_ptr<MicPause> paused, Forward forward)
    : ratio_(static_cast<float>(kTargetRate) / static_cast<float>(sample_rate)),
      channels_(channels),
      counters_(std::move(counters)),
      paused_(std::move(paused)),
      forward_(std::move(forward)) {
  // Room for four frames, so ordinary blocks need no new allocation here.
  accumulator_.reserve(4 * kFrameSamples);
}

// Turns device blocks of varying length into frames of kFrameSamples. What does not fill a frame
// waits in the accumulator for the next block.
void MicCallback::on_samples(std::span<const float> block) {
  const std::span<const float> mono = mix_to_mono(block, channels_, mono_);
  // Counts mono samples at the device's rate, before resampling, and goes on counting during a
  // pause.
  counters_->samples_captured.fetch_add(mono.size(), std::memory_order_relaxed);
  const std::vector<float> resampled = resample_linear(mono, ratio_);
  std::vector<std::vector<float>> ready;
  {
    std::lock_guard lock(accumulator_mutex_);
    accumulator_.insert(accumulator_.end(), resampled.begin(), resampled.end());
    std::size_t taken = 0;
    // `taken` advances through the list and the used part is erased once at the end. If a frame
    // were 100 samples, 250 waiting would give two frames and leave 50.
    while (accumulator_.size() - taken >= kFrameSamples) {
      ready.emplace_back(accumulator_.begin() + static_cast<std::ptrdiff_t>(taken),
                         accumulator_.begin() + static_cast<std::ptrdiff_t>(taken + kFrameSamples));
      taken += kFrameSamples;
    }
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // The pause is asked frame by frame: a pause that lands within a long block stops the rest of it.
  for (const auto& frame : ready) {
    // The loudest absolute sample of the frame, capped at 1, becomes the level shown in the
    // status.
    float peak = 0.0f;
    for (float x : frame) peak = std::max(peak, std::min(1.0f, std::fabs(x)));
    const bool sent = paused_->send_unless_paused([&] {
      counters_->level.store(peak, std::memory_order_relaxed);
      if (forward_(pcm16_base64(frame))) counters_->frames_sent.fetch_add(1, std::memory_order_relaxed);
    });
    // Frames already cut from this block are dropped, not kept for the resume, and the level falls
    // to zero.
    if (!sent) {
      counters_->level.store(0.0f, std::memory_order_relaxed);
      return;
    }
  }
}

// Waits for a send in progress, so once a pause has been set no further frame is forwarded until
// it is lifted.
void MicPause::set(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

// The test and the send share one lock; otherwise a pause could land between them and a frame
// would still go out. `send` must not call back into this object, as the mutex is not recursive.
bool MicPause::send_unless_paused(const std::function<void()>& send) {
  std::lock_guard lock(mutex_);
  if (paused_) return false;
  send();
  return true;
}

// Checks that can refuse come before the worker starts, and the capture is registered after the
// worker's successful report, so a failed start leaves no entry behind.
Result<OrderedJson> mic_start(const std::string& session_id) {
  auto lease = ZORVIK_TRY(take_voice_lease());
  // A capture the stop ended stays listed until it is stopped; a new start replaces it.
  const auto live = [](const MicCapture& c) { return !foundation::outbound_lease_stop(c.lease_epoch); };
  if (mic_captures().read(session_id, live).value_or(false))
    return fail(
        tool_error_with_message("already_capturing", "session " + session_id + " already has an active mic capture"));
  auto device = platform::default_audio_input();
  if (!device) {
    if (device.error().no_device) return fail(tool_error_new("no_input_device", kNoInputMessage));
    return fail(audio_failed_error("default_input_config: " + device.error().text));
  }
  auto counters = std::make_shared<MicCounters>();
  auto paused = std::make_shared<MicPause>();
  auto apm_active = std::make_shared<std::atomic<bool>>(false);
  diagnostic_line("voice-mic", "APM not yet available on this platform — half-duplex flow");

  // Takes the epoch before the lease is moved into the watch below.
  WorkerStart start{session_id, lease.epoch(), *device, counters, paused, WorkerChannels{}};
  StopSender stop(start.channels.stop);
  // Watching first: a stop engaged while the stream opens still reaches the worker.
  platform::TaskHandle halt_watch = stop_worker_on_halt("voice-mic-halt", std::move(lease), start.channels.stop);
  if (!halt_watch.valid()) return fail(audio_failed_error("spawn worker: the thread could not be created"));
  auto worker = ZORVIK_TRY(start_audio_worker(
      "zorvik-mic-" + session_id, start.channels, [start](std::stop_token token) { run_mic_worker(start, token); },
      "audio worker panicked at startup"));
  MicCapture capture{std::move(worker),
                     start.lease_epoch,
                     std::move(halt_watch),
                     device->description.value_or("(unknown)"),
                     Clock::now(),
                     counters,
                     paused,
                     apm_active,
                     std::move(stop)};
  mic_captures().put(session_id, std::move(capture));

  OrderedJson reply = OrderedJson::object();
  reply["session_id"] = session_id;
  reply["device_name"] = device->description.value_or("(unknown)");
  reply["native_sample_rate"] = device->sample_rate;
  reply["native_channels"] = device->channels;
  reply["frame_samples"] = kFrameSamples;
  reply["frame_ms"] = kFrameMs;
  return reply;
}

// The capture leaves the registry before the wait, so a second stop for the same session gets
// unknown_session instead of joining the same thread.
Result<OrderedJson> mic_stop(const std::string& session_id) {
  auto capture = mic_captures().take(session_id);
  if (!capture) return fail(unknown_mic_session_error(session_id));
  capture->stop.stop();
  if (capture->worker && capture->worker->joinable()) capture->worker->join();
  // Read after the join, so the reply includes the frames queued right up to the end.
  return mic_stats(session_id, *capture);
}

Result<OrderedJson> mic_status(const std::string& session_id) {
  auto stats = mic_captures().read(session_id, [&](const MicCapture& c) { return mic_stats(session_id, c); });
  if (!stats) return fail(unknown_mic_session_error(session_id));
  return std::move(*stats);
}

// Changes just the shared flag; the stream stays open and its samples are discarded while paused.
// The caller is not told whether the session exists.
void mic_set_paused(const std::string& session_id, bool paused) {
  mic_captures().update(session_id, [&](MicCapture& c) { c.paused->set(paused); });
}

// An unknown session gives false, the same answer as an inactive one.
bool mic_apm_status(const std::string& session_id) {
  return mic_captures().read(session_id, [](const MicCapture& c) { return c.apm_active->load(); }).value_or(false);
}

}  // namespace zorvik::voice
