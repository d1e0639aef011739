// The default audio input through the sound server (libpulse, opened on first use; PipeWire's
// pulse server speaks the same protocol): the device's name and default configuration, and a
// 32-bit float record stream whose blocks reach a callback on the sound client's own thread.
// The program never starts a sound server. The microphone capture (core/voice) uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorvik::platform {

struct AudioInputDevice {
  std::string source;                      // the server's name of the source
  std::optional<std::string> description;  // its friendly name, when it has one
  std::uint32_t sample_rate = 0;           // its default configuration
  std::uint16_t channels = 0;
};

struct AudioInputFailure {
  bool no_device = false;  // the server answered but has no default input
  std::string text;        // the sound client's text otherwise
};

// The server's default input source.
std::expected<AudioInputDevice, AudioInputFailure> default_audio_input();

// A record stream of interleaved 32-bit float samples at the device's rate and channel count,
// delivered in blocks of about 10 ms. Opened paused; the callbacks run on the sound client's
// thread. A failure of the stream or of the connection is reported once through `on_error`, and
// no block follows it.
class AudioCaptureStream {
 public:
  using DataCallback = std::function<void(std::span<const float> block)>;
  using ErrorCallback = std::function<void(const std::string& text)>;

  // Fails with the sound client's text.
  static std::expected<std::unique_ptr<AudioCaptureStream>, std::string> open(const AudioInputDevice& device,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error);
  ~AudioCaptureStream();  // closes the stream: no callback runs once it has returned
  AudioCaptureStream(const AudioCaptureStream&) = delete;
  AudioCaptureStream& operator=(const AudioCaptureStream&) = delete;

  // Starts or pauses the flow of blocks; fails with the sound client's text.
  std::expected<void, std::string> start();
  std::expected<void, std::string> pause();

  struct State;

 private:
  explicit AudioCaptureStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::platform
