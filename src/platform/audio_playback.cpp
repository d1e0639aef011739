#include "platform/audio_playback.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/internal/pulse_client.h"

namespace zorvik::platform {

namespace {

using internal::Connection;
using internal::pulse;

// The sink the server plays to when a stream names none.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

struct OutputQuery {
  Connection* connection = nullptr;
  std::optional<AudioOutputDevice> device;
};

}  // namespace

std::expected<AudioOutputDevice, AudioOutputFailure> default_audio_output() {
  const auto& pa = pulse();
  Connection connection;
  if (auto ok = connection.connect("zorvik-audio"); !ok) return std::unexpected(AudioOutputFailure{false, ok.error()});
  OutputQuery query;
  query.connection = &connection;
  Connection::Locked lock(connection);
  // A server without any sink answers the lookup with "no such entity": no default output.
  connection.finish(pa.pa_context_get_sink_info_by_name(
      connection.context(), kDefaultSink,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<OutputQuery*>(data);
        if (eol == 0 && info != nullptr && !q->device) {
          AudioOutputDevice device;
          device.sink = info->name != nullptr ? info->name : "";
          if (info->description != nullptr) device.description = info->description;
          device.sample_rate = info->sample_spec.rate;
          device.channels = info->sample_spec.channels;
          q->device = std::move(device);
        }
        q->connection->signal();
      },
      &query));
  if (!query.device) {
    if (!PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(connection.context())))
      return std::unexpected(AudioOutputFailure{false, connection.error_text()});
    return std::unexpected(AudioOutputFailure{true, ""});
  }
  return std::move(*query.device);
}

struct AudioPlaybackStream::State {
  explicit State(RenderCallback render, ErrorCallback error) : on_render(std::move(render)), sound(std::move(error)) {}

  RenderCallback on_render;
  std::size_t frame_bytes = 0;
  // A buffer of our own for when the server's write memory cannot be had or is not float-aligned;
  // sized at open for a second of audio.
  std::vector<float> scratch;
  // Last: destroyed first, so no callback runs once the members above are gone.
  internal::Stream sound;

  // The server asks for `wanted` bytes: whole frames, each buffer filled by the render callback.
  static void on_write(pa_stream* s, std::size_t wanted, void* self) {
    auto* state = static_cast<State*>(self);
    const auto& pa = pulse();
    while (wanted >= state->frame_bytes && !state->sound.failed()) {
      void* data = nullptr;
      std::size_t size = wanted;
      const bool lent = pa.pa_stream_begin_write(s, &data, &size) == 0 && data != nullptr &&
                        reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
      if (!lent) {
        if (data != nullptr) pa.pa_stream_cancel_write(s);
        size = std::min(wanted, state->scratch.size() * sizeof(float));
        data = state->scratch.data();
      }
      size = std::min(size, wanted) / state->frame_bytes * state->frame_bytes;
      if (size == 0) {
        if (lent) pa.pa_stream_cancel_write(s);
        return;
      }
      state->on_render(std::span<float>(static_cast<float*>(data), size / sizeof(float)));
      if (pa.pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      wanted -= size;
    }
  }
};

AudioPlaybackStream::AudioPlaybackStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<AudioPlaybackStream>, std::string> AudioPlaybackStream::open(
    const AudioOutputDevice& device, RenderCallback on_render, ErrorCallback on_error) {
  const auto& pa = pulse();
  if (device.channels == 0 || device.sample_rate == 0) return std::unexpected("the device has no sample spec");
  auto state = std::make_unique<State>(std::move(on_render), std::move(on_error));
  state->frame_bytes = sizeof(float) * device.channels;
  state->scratch.assign(static_cast<std::size_t>(device.sample_rate) * device.channels, 0.0f);
  ZORVIK_TRY(state->sound.connection().connect("zorvik-audio"));
  Connection::Locked lock(state->sound.connection());
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.sample_rate, static_cast<std::uint8_t>(device.channels)};
  ZORVIK_TRY(state->sound.create("assistant voice", spec));
  pa_stream* stream = state->sound.get();
  pa.pa_stream_set_write_callback(stream, &State::on_write, state.get());
  // A short target: the server's own default holds about two seconds, which would delay every
  // answer and make a clear take effect that much later.
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa.pa_usec_to_bytes(kTargetLatencyUs, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa.pa_stream_connect_playback(stream, device.sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return std::unexpected(state->sound.connection().error_text());
  ZORVIK_TRY(state->sound.wait_ready());
  return std::unique_ptr<AudioPlaybackStream>(new AudioPlaybackStream(std::move(state)));
}

AudioPlaybackStream::~AudioPlaybackStream() = default;

std::expected<void, std::string> AudioPlaybackStream::start() { return state_->sound.cork(0); }
std::expected<void, std::string> AudioPlaybackStream::pause() { return state_->sound.cork(1); }

}  // namespace zorvik::platform
