// The default audio output through the sound server (libpulse, opened on first use): the default
// sink's name, description and sample spec, and a 32-bit float playback stream whose render
// callback fills each buffer the server asks for, on the sound client's own thread. About 20 ms
// are kept at the server, so that what is queued is heard at once and a clear silences it at once.
// The program never starts a sound server. The voice playback (core/voice) uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorvik::platform {

struct AudioOutputDevice {
  std::string sink;                        // the server's name of the sink
  std::optional<std::string> description;  // its friendly name, when it has one
  std::uint32_t sample_rate = 0;           // its sample spec
  std::uint16_t channels = 0;
};

struct AudioOutputFailure {
  bool no_device = false;  // the server answered but has no default output
  std::string text;        // the sound client's text otherwise
};

// The server's default sink.
std::expected<AudioOutputDevice, AudioOutputFailure> default_audio_output();

// A playback stream of interleaved 32-bit float samples at the device's rate and channel count.
// Opened paused (corked); the callbacks run on the sound client's thread. The render callback is
// handed a buffer of whole frames to fill completely. A failure of the stream or of the
// connection is reported once through `on_error`, and no render call follows it.
class AudioPlaybackStream {
 public:
  using RenderCallback = std::function<void(std::span<float> buffer)>;
  using ErrorCallback = std::function<void(const std::string& text)>;

  // The length of audio the server is asked to hold ahead of the speakers.
  static constexpr std::uint32_t kTargetLatencyUs = 20'000;

  // Fails with the sound client's text.
  static std::expected<std::unique_ptr<AudioPlaybackStream>, std::string> open(const AudioOutputDevice& device,
                                                                               RenderCallback on_render,
                                                                               ErrorCallback on_error);
  ~AudioPlaybackStream();  // closes the stream: no callback runs once it has returned
  AudioPlaybackStream(const AudioPlaybackStream&) = delete;
  AudioPlaybackStream& operator=(const AudioPlaybackStream&) = delete;

  // Starts or pauses the render calls; fails with the sound client's text.
  std::expected<void, std::string> start();
  std::expected<void, std::string> pause();

  struct State;

 private:
  explicit AudioPlaybackStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::platform
