// The microphone capture: the default input's blocks become mono 24 kHz frames of 480 samples,
// sent as PCM16 base64 into the voice session of the same id, in capture order. One capture per
// session id, in the process-wide registry behind the mic commands (commands.cpp). Also holds the
// shared pieces of the audio paths (microphone, dictation, playback): the linear resampler, the
// mixdown, the PCM16 rule, the error builder, the stop channel's sending end, the start of an
// audio worker thread with its one start-up report, and their answer to the emergency stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/outbound_lease.h"
#include "platform/audio_capture.h"
#include "platform/runtime.h"

namespace zorvik::voice {

inline constexpr std::uint32_t kTargetRate = 24000;
inline constexpr std::size_t kFrameSamples = 480;  // 20 ms at 24 kHz
inline constexpr std::size_t kFrameMs = 20;
// Frames waiting for the session beyond this are dropped, so a stalled session never makes the
// capture grow without bound.
inline constexpr std::size_t kForwardBacklog = 250;

struct MicCounters {
  std::atomic<std::uint64_t> frames_sent{0};       // frames handed to forwarding
  std::atomic<std::uint64_t> samples_captured{0};  // mono samples at the device's rate, paused or not
  std::atomic<float> level{0.0f};                  // the loudest sample of the last frame, 0 to 1, for a meter
};

// The owner's pause of a capture. A frame is handed over only while holding the gate, so once
// `set(true)` returns no frame captured before it is sent after it.
class MicPause {
 public:
  explicit MicPause(bool paused = false) : paused_(paused) {}
  void set(bool paused);
  // Runs `send` unless paused, holding the gate; false when paused.
  bool send_unless_paused(const std::function<void()>& send);

 private:
  std::mutex mutex_;
  bool paused_;
};

// `n * ratio` samples (rounded) by linear interpolation from position 0; no state between calls.
std::vector<float> resample_linear(std::span<const float> input, float ratio);
// The same into `out`, which is resized (its room is reused: no allocation while it suffices).
void resample_linear_into(std::span<const float> input, float ratio, std::vector<float>& out);
// One mono sample per whole frame, the channels' mean added in channel order (a trailing partial
// frame dropped); a block of 0 or 1 channels is its own mono signal. `scratch` holds the result.
std::span<const float> mix_to_mono(std::span<const float> block, std::uint16_t channels, std::vector<float>& scratch);
// Clamped to [-1, 1], times 32767, rounded half away from zero; not-a-number gives 0.
std::int16_t pcm16_sample(float x);
// The samples as 16-bit little-endian PCM in standard padded base64.
std::string pcm16_base64(std::span<const float> samples);

Error audio_failed_error(std::string message);
// What a start reports when the input stream cannot be opened: "permission_required" with
// `permission_message` when the sound client's text speaks of a refusal ("permission", "denied",
// "not authorized"), else "audio_failed" with "build_input_stream: " and the text.
Error stream_open_error(const std::string& text, std::string_view permission_message);
// The microphone's wording of it.
Error stream_open_error(const std::string& text);

// The one sending end of a worker's stop channel: a stop message, or dropping it (with the record
// that holds it), ends the worker.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<platform::Channel<bool>> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~StopSender() {
    if (channel_) channel_->close();
  }
  void stop() {
    if (channel_) (void)channel_->try_send(true);
  }

 private:
  std::shared_ptr<platform::Channel<bool>> channel_;
};

// The emergency stop on the voice paths. Each piece of voice work (a capture, a dictation, a
// message to the relay, audio for the speakers) is given the stop's lease epoch when it begins
// and is dropped once that epoch no longer holds, so that an engage ends it and a later release
// revives nothing. A lease while the stop is engaged is refused with the stop's "input_halted".
Result<foundation::OutboundLease> take_voice_lease();
// What work that the stop ended answers: "input_halted" while it is engaged, else
// "input_cancelled" (it was released since).
Error voice_stopped_error(std::string_view what);

// The channels between a starting command and its audio worker: the stop messages in, the one
// start-up report out.
struct WorkerChannels {
  std::shared_ptr<platform::Channel<bool>> stop = std::make_shared<platform::Channel<bool>>();
  std::shared_ptr<platform::Channel<Result<void>>> startup = std::make_shared<platform::Channel<Result<void>>>(1);
};

// Starts the named thread running `body` (which sends the one report on `channels.startup`) and
// waits for the report without a time limit: the running thread on success; the reported error
// once the thread has ended; `audio_failed` with `panicked` when it ended without a report (not
// waited for); "spawn worker: ..." when it could not start.
Result<std::jthread> start_audio_worker(std::string name, const WorkerChannels& channels, platform::TaskFn body,
                                        std::string_view panicked);

// Watches `lease` on the blocking pool and, once it no longer holds, sends the stop message on
// `stop`, so that the worker closes its input stream. Dropping the handle ends the watch. Invalid
// when no thread could watch: the caller then starts no worker, which would run through a stop.
platform::TaskHandle stop_worker_on_halt(std::string name, foundation::OutboundLease lease,
                                         std::shared_ptr<platform::Channel<bool>> stop);

// What an audio worker does with the stream it opened: reports on the start-up channel (an open
// failure worded by `open_error`, a start failure "stream.play: ..."), calls `on_playing` before
// the success report, then holds the stream until a stop message or the loss of the sender,
// pauses it (its result ignored) and closes it.
// `Opened` is what a platform stream's open answers: the stream, or the sound client's text.
template <typename Opened>
void hold_stream(Opened stream, const std::function<Error(const std::string&)>& open_error,
                 const WorkerChannels& channels, std::stop_token stop_token,
                 const std::function<void()>& on_playing = {}) {
  if (!stream) {
    (void)channels.startup->try_send(fail(open_error(stream.error())));
    return;
  }
  if (auto played = (*stream)->start(); !played) {
    (void)channels.startup->try_send(fail(audio_failed_error("stream.play: " + played.error())));
    return;
  }
  if (on_playing) on_playing();
  (void)channels.startup->try_send(Result<void>{});
  (void)channels.stop->recv(stop_token);
  (void)(*stream)->pause();
  stream->reset();
}

// The body of a capture worker: the device's input stream opened with `on_data` and held as
// above; stream errors go to standard error under `tag`.
void hold_input_stream(const platform::AudioInputDevice& device, platform::AudioCaptureStream::DataCallback on_data,
                       std::string_view tag, const std::function<Error(const std::string&)>& open_error,
                       const WorkerChannels& channels, std::stop_token stop_token,
                       const std::function<void()>& on_playing = {});

// The capture callback with what it owns for the stream's life. `forward` takes a frame's text
// without waiting and answers whether it took it.
class MicCallback {
 public:
  using Forward = std::function<bool(std::string frame_b64)>;
  MicCallback(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<MicCounters> counters,
              std::shared_ptr<MicPause> paused, Forward forward);
  void on_samples(std::span<const float> block);

 private:
  float ratio_;
  std::uint16_t channels_;
  std::shared_ptr<MicCounters> counters_;
  std::shared_ptr<MicPause> paused_;
  Forward forward_;
  std::vector<float> mono_;
  std::mutex accumulator_mutex_;
  std::vector<float> accumulator_;
};

// The capture commands' work; the ids are the voice sessions'.
Result<OrderedJson> mic_start(const std::string& session_id);
Result<OrderedJson> mic_stop(const std::string& session_id);
Result<OrderedJson> mic_status(const std::string& session_id);
void mic_set_paused(const std::string& session_id, bool paused);
bool mic_apm_status(const std::string& session_id);

}  // namespace zorvik::voice
