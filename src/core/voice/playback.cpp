/*
 * Plays queued 24 kHz samples through the default output, one worker thread and one registry entry
 * per session id. A start opens the stream on its worker and registers a handle; the enqueue,
 * clear and status calls reach the session through the registry, and a stop takes the handle out
 * and joins the thread. Commands and the render callback meet in one PlaybackShared, whose queue
 * and lease epoch are used under queue_mutex while its counters are atomics. Samples stay at the
 * source rate in the queue and are resampled only as the device asks for them.
 */
#include "core/voice/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/diagnostic.h"
#include "base/keyed_registry.h"
#include "core/voice/mic_capture.h"
#include "platform/audio_playback.h"
#include "platform/runtime.h"

namespace zorvik::voice {

namespace {

using platform::Clock;

constexpr std::string_view kNoOutputMessage =
    "No speakers found for the assistant's voice. Choose an output in the sound server's output settings "
    "(Settings → Sound → Output, or the Output Devices tab of the volume control).";

Error unknown_playback_error(std::string_view id) {
  return tool_error_with_message("unknown_session", "no playback session with id " + std::string(id));
}

// Owns a running session. Dropping it closes the stop channel, which ends the worker's wait in
// hold_stream, and then joins the thread, so whoever drops a handle waits for the stream to be
// closed.
struct PlaybackHandle {
  // Declared first so that it is joined last, after the stop below has been sent.
  std::optional<std::jthread> worker;
  // Taken at registration, after the worker has reported a playing stream, so elapsed_ms leaves
  // out the time spent opening the device.
  Clock::time_point started_at;
  std::shared_ptr<PlaybackShared> shared;
  StopSender stop;
};

KeyedRegistry<PlaybackHandle>& playback_registry() {
  static KeyedRegistry<PlaybackHandle> registry;
  return registry;
}

// What the worker's body keeps by value. The queue and channels sit behind shared pointers, so the
// copy still refers to the ones the command holds.
struct PlaybackStart {
  platform::AudioOutputDevice device;
  std::shared_ptr<PlaybackShared> shared;
  WorkerChannels channels;
};

void run_playback_thread(const PlaybackStart& start, std::stop_token stop_token) {
  // Sized for one second of device frames, so a render call asking for no more than that need not
  // grow `taken_`. The callback holds it by shared pointer, so copies of the callback use the same
  // buffers.
  auto render = std::make_shared<PlaybackRender>(start.device.sample_rate, start.device.channels, start.shared,
                                                 start.device.sample_rate);
  hold_stream(
      platform::AudioPlaybackStream::open(
          start.device, [render](std::span<float> buffer) { render->render(buffer); },
          [](const std::string& text) { diagnostic_line("voice-playback", "stream error: " + text); }),
      [](const std::string& text) { return audio_failed_error("build_output_stream: " + text); }, start.channels,
      stop_token);
}

// The two amounts are in different units: one queued second is 24000 in samples_buffered, but
// playing it at 48 kHz adds 48000 to samples_played. The counters are read outside the queue's
// lock and may be slightly newer than the buffered count.
OrderedJson playback_status_json(const std::string& session_id, const PlaybackHandle& handle) {
  OrderedJson out = OrderedJson::object();
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - handle.started_at).count());
  std::size_t buffered = 0;
  {
    std::lock_guard lock(handle.shared->queue_mutex);
    buffered = handle.shared->queue.size();
  }
  out["session_id"] = session_id;
  out["samples_buffered"] = buffered;
  out["samples_played"] = handle.shared->samples_played.load();
  out["underruns"] = handle.shared->underruns.load();
  out["elapsed_ms"] = elapsed;
  return out;
}

}  // namespace

void SampleQueue::append(std::span<const float> samples) {
  // Growth at least doubles the ring, so repeated appends do not copy each time: with 90000
  // samples in a ring of 96000, adding 10000 needs 100000 and gives a ring of 192000.
  if (size_ + samples.size() > ring_.size()) {
    std::vector<float> grown(std::max(ring_.size() * 2, size_ + samples.size()));
    // Taking into the new ring lays the samples out from index 0, oldest first, even if they
    // wrapped in the old one. It also advances `head_` and brings `size_` to 0, which is why both
    // are set again below.
    const std::size_t moved = take(std::span(grown).first(size_));
    ring_ = std::move(grown);
    head_ = 0;
    size_ = moved;
  }
  // The write may wrap: in a ring of 8 with head 5 and 2 samples held, 4 new ones start at index
  // 7, so one goes there and three go to indexes 0 to 2. The modulo is defined because the
  // constructor gives the ring at least one place.
  std::size_t tail = (head_ + size_) % ring_.size();
  const std::size_t first = std::min(samples.size(), ring_.size() - tail);
  std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
  size_ += samples.size();
}

// Copies in up to two pieces, to the ring's end and then from its start. With a ring of 8, head 6,
// 5 samples held and room for 4, it copies indexes 6 and 7, then 0 and 1, leaving head 2 and one
// sample.
std::size_t SampleQueue::take(std::span<float> out) {
  const std::size_t n = std::min(out.size(), size_);
  const std::size_t first = std::min(n, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(ring_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  return n;
}

// Only the indexes are reset; the ring keeps its room, so the render callback can call this
// without freeing memory.
std::size_t SampleQueue::clear() {
  const std::size_t dropped = size_;
  head_ = 0;
  size_ = 0;
  return dropped;
}

// The ratio is device rate over source rate, 2 for a 48 kHz device. Zero channels count as one,
// since render divides by the channel count.
PlaybackRender::PlaybackRender(std::uint32_t sample_rate, std::uint16_t channels,
                               std::shared_ptr<PlaybackShared> shared, std::size_t max_frames)
    : ratio_(static_cast<float>(sample_rate) / static_cast<float>(kSourceRate)),
      channels_(channels == 0 ? 1 : channels),
      shared_(std::move(shared)) {
  // The source samples for the largest expected request, plus one to spare: 48000 frames at 48 kHz
  // give 24001.
  taken_.resize(static_cast<std::size_t>(std::ceil(static_cast<float>(max_frames) / ratio_)) + 1);
  // Rounding the source count up can make the resampled block longer than the request: at 44100
  // Hz, 100 frames take 55 source samples, which become 101.
  resampled_.reserve(max_frames + 2);
}

void PlaybackRender::render(std::span<float> buffer) {
  const std::size_t frames = buffer.size() / channels_;
  // Source samples that cover the request, rounded up so that a full queue leaves no gap at the
  // end: 480 frames at 48 kHz need 240.
  const auto needed = static_cast<std::size_t>(std::ceil(static_cast<float>(frames) / ratio_));
  if (taken_.size() < needed) taken_.resize(needed);
  std::size_t got = 0;
  {
    // The lease check and the take share one hold of the lock, so no enqueue can change the queue
    // or its epoch between them.
    std::lock_guard lock(shared_->queue_mutex);
    if (foundation::outbound_lease_stop(shared_->lease_epoch)) shared_->queue.clear();
    got = shared_->queue.take(std::span(taken_).first(needed));
  }
  // Each call on an empty queue counts, including those before the first enqueue and after a
  // clear. A block that is only partly filled does not.
  if (got == 0) {
    shared_->underruns.fetch_add(1, std::memory_order_relaxed);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    return;
  }
  std::span<const float> values = std::span<const float>(taken_).first(got);
  // A 24 kHz device needs no resampling and gets the taken samples directly.
  if (std::fabs(ratio_ - 1.0f) >= 1e-6f) {
    resample_linear_into(values, ratio_, resampled_);
    values = resampled_;
  }
  for (std::size_t k = 0; k < frames; ++k) {
    // A short block ends in silence: 100 queued samples at 48 kHz become 200 values, so a request
    // for 480 frames gets 280 silent ones and samples_played rises by 200.
    const float v = k < values.size() ? std::clamp(values[k], -1.0f, 1.0f) : 0.0f;
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(k * channels_), channels_, v);
  }
  // Samples after the last whole frame are silenced too, so nothing in the buffer is left
  // unwritten.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(frames * channels_), buffer.end(), 0.0f);
  shared_->samples_played.fetch_add(std::min(frames, values.size()), std::memory_order_relaxed);
}

Result<std::vector<float>> decode_playback_audio(std::string_view audio_b64) {
  auto bytes = base64::decode(audio_b64, base64::Form::standard);
  if (!bytes)
    return fail(
        tool_error_with_message("invalid_audio_b64", "audio payload not valid base64: " + bytes.error().message));
  std::vector<float> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: the bytes 00 40 give 16384 and so 0.5, and 00 80 give -32768 and so -1.0.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                             static_cast<std::uint16_t>((*bytes)[2 * i + 1] << 8));
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  return samples;
}

Result<OrderedJson> playback_start(const std::string& session_id) {
  // An early refusal before any device is opened. The id is not reserved during the start, so two
  // overlapping starts can both pass here; the put below settles that.
  if (playback_registry().read(session_id, [](const PlaybackHandle&) { return true; }))
    return fail(
        tool_error_with_message("already_playing", "session " + session_id + " already has an active playback stream"));
  auto device = platform::default_audio_output();
  if (!device) {
    if (device.error().no_device) return fail(tool_error_new("no_output_device", kNoOutputMessage));
    return fail(audio_failed_error("default_output_config: " + device.error().text));
  }
  auto shared = std::make_shared<PlaybackShared>();
  PlaybackStart start{*device, shared, WorkerChannels{}};
  // The worker's copy keeps the channel object alive, so the worker is ended by closing the
  // channel, not by releasing a pointer to it. If the start below fails, this sender closes it on
  // the way out and nothing is registered.
  StopSender stop(start.channels.stop);
  auto worker = ZORVIK_TRY(start_audio_worker(
      "zorvik-playback-" + session_id, start.channels,
      [start](std::stop_token token) { run_playback_thread(start, token); }, "playback worker panicked at startup"));
  // An overlapping start for the same id that registered meanwhile is replaced; its thread ends.
  playback_registry().put(session_id, PlaybackHandle{std::move(worker), Clock::now(), shared, std::move(stop)});

  OrderedJson reply = OrderedJson::object();
  reply["session_id"] = session_id;
  reply["device_name"] = device->description.value_or("(unknown)");
  reply["native_sample_rate"] = device->sample_rate;
  reply["native_channels"] = device->channels;
  reply["source_sample_rate"] = kSourceRate;
  return reply;
}

Result<std::uint64_t> playback_enqueue(const std::string& session_id, std::string_view audio_b64) {
  // Decoded before the lookup: a bad payload is refused as such, whatever the id.
  auto samples = ZORVIK_TRY(decode_playback_audio(audio_b64));
  // Comes before the lookup, so while the stop is engaged the answer is its refusal, even for an
  // unknown id.
  const auto lease = ZORVIK_TRY(take_voice_lease());
  const bool found = playback_registry().update(session_id, [&](PlaybackHandle& handle) {
    std::lock_guard lock(handle.shared->queue_mutex);
    // What is left from before a stop was never to be heard; the render call would drop it too.
    if (handle.shared->lease_epoch < lease.epoch()) {
      handle.shared->queue.clear();
      // Without moving the epoch on, the render callback would keep emptying the queue of audio
      // given after the release.
      handle.shared->lease_epoch = lease.epoch();
    }
    handle.shared->queue.append(samples);
  });
  if (!found) return fail(unknown_playback_error(session_id));
  return samples.size();
}

// Only samples still in the queue are dropped and counted; a block that the render callback has
// already taken still plays.
Result<std::uint64_t> playback_clear(const std::string& session_id) {
  auto dropped = playback_registry().update(session_id, [](PlaybackHandle& handle) {
    std::lock_guard lock(handle.shared->queue_mutex);
    return static_cast<std::uint64_t>(handle.shared->queue.clear());
  });
  if (!dropped) return fail(unknown_playback_error(session_id));
  return *dropped;
}

Result<OrderedJson> playback_status(const std::string& session_id) {
  auto status = playback_registry().read(session_id,
                                         [&](const PlaybackHandle& h) { return playback_status_json(session_id, h); });
  if (!status) return fail(unknown_playback_error(session_id));
  return std::move(*status);
}

// Taking the handle out first means later commands no longer find the id, and a second stop
// answers unknown_session. The join comes before the status is built, so the reply holds the
// numbers left once the worker has closed its stream.
Result<OrderedJson> playback_stop(const std::string& session_id) {
  auto handle = playback_registry().take(session_id);
  if (!handle) return fail(unknown_playback_error(session_id));
  handle->stop.stop();
  if (handle->worker && handle->worker->joinable()) handle->worker->join();
  return playback_status_json(session_id, *handle);
}

}  // namespace zorvik::voice
