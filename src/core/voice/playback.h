// Playback of the assistant's voice: 24 kHz mono PCM16 pieces from the page go into a session's
// sample queue, and the default output's render callback drains it, resampled to the device's
// rate and written to every channel. One session per id in the process-wide playback registry;
// its thread owns the output stream. Lock order: the registry before a session's queue; the
// render callback takes only the queue's lock. While the emergency stop is engaged nothing is
// queued and the render callback empties the queue, so the speakers fall silent within one
// buffer; audio queued before an engage is never played after the release.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/input_halt.h"

namespace zorvik::voice {

inline constexpr std::uint32_t kSourceRate = 24000;
// Four seconds of source audio: a spoken answer never makes the queue grow.
inline constexpr std::size_t kQueueInitialSamples = 96000;

// A first-in first-out queue of samples in a ring. It grows when an append needs more room
// (never while samples are taken), and drops nothing by itself.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t room) : ring_(room == 0 ? 1 : room) {}
  std::size_t size() const { return size_; }
  void append(std::span<const float> samples);
  // Moves up to `out.size()` samples from the front into `out`; answers how many.
  std::size_t take(std::span<float> out);
  // Empties the queue; answers how many samples it held.
  std::size_t clear();

 private:
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Shared by the commands, the playback thread and the render callback.
struct PlaybackShared {
  std::mutex queue_mutex;
  SampleQueue queue{kQueueInitialSamples};
  // Under queue_mutex: the stop's lease epoch the queued audio was given; once it no longer
  // holds, the queue is emptied.
  std::uint64_t lease_epoch = foundation::input_halt_state().lease_epoch.load();
  std::atomic<std::uint64_t> samples_played{0};  // device frames filled from queued audio
  std::atomic<std::uint64_t> underruns{0};       // render calls that found the queue empty
};

// The render callback with the buffers it reuses, sized at start for `max_frames` device frames
// (a larger request grows them once).
class PlaybackRender {
 public:
  PlaybackRender(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<PlaybackShared> shared,
                 std::size_t max_frames);
  // Fills the whole buffer of interleaved samples.
  void render(std::span<float> buffer);

 private:
  float ratio_;
  std::uint16_t channels_;
  std::shared_ptr<PlaybackShared> shared_;
  std::vector<float> taken_;
  std::vector<float> resampled_;
};

// The page's PCM16 base64 as samples s / 32768 (a last odd byte ignored); "invalid_audio_b64"
// when the text is not strict standard base64.
Result<std::vector<float>> decode_playback_audio(std::string_view audio_b64);

// The playback commands' work.
Result<OrderedJson> playback_start(const std::string& session_id);
Result<std::uint64_t> playback_enqueue(const std::string& session_id, std::string_view audio_b64);
Result<std::uint64_t> playback_clear(const std::string& session_id);
Result<OrderedJson> playback_status(const std::string& session_id);
Result<OrderedJson> playback_stop(const std::string& session_id);

}  // namespace zorvik::voice
