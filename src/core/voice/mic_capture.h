// The microphone capture: the default input's blocks become mono 24 kHz frames of 480 samples,
// sent as PCM16 base64 into the voice session of the same id, in capture order. One capture per
// session id, in the process-wide registry behind the mic commands (commands.cpp). Also holds the
// shared pieces of the audio paths: the linear resampler, the PCM16 rule and the error builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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
};

// `n * ratio` samples (rounded) by linear interpolation from position 0; no state between calls.
std::vector<float> resample_linear(std::span<const float> input, float ratio);
// Clamped to [-1, 1], times 32767, rounded half away from zero; not-a-number gives 0.
std::int16_t pcm16_sample(float x);
// The samples as 16-bit little-endian PCM in standard padded base64.
std::string pcm16_base64(std::span<const float> samples);

Error audio_failed_error(std::string message);
// What a start reports when the input stream cannot be opened: "permission_required" when the
// sound client's text speaks of a refusal ("permission", "denied", "not authorized"), else
// "audio_failed" with "build_input_stream: " and the text.
Error stream_open_error(const std::string& text);

// The capture callback with what it owns for the stream's life. `forward` takes a frame's text
// without waiting and answers whether it took it.
class MicCallback {
 public:
  using Forward = std::function<bool(std::string frame_b64)>;
  MicCallback(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<MicCounters> counters,
              std::shared_ptr<std::atomic<bool>> paused, Forward forward);
  void on_samples(std::span<const float> block);

 private:
  float ratio_;
  std::uint16_t channels_;
  std::shared_ptr<MicCounters> counters_;
  std::shared_ptr<std::atomic<bool>> paused_;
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
