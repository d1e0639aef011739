#include "platform/audio_capture.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/internal/pulse_client.h"

namespace zorvik::platform {

namespace {

using internal::Connection;
using internal::pulse;

struct InputQuery {
  Connection* connection = nullptr;
  std::optional<std::string> default_source;
  std::optional<AudioInputDevice> device;
  bool done = false;
};

}  // namespace

std::expected<AudioInputDevice, AudioInputFailure> default_audio_input() {
  const auto& pa = pulse();
  Connection connection;
  if (auto ok = connection.connect("zorvik-audio"); !ok) return std::unexpected(AudioInputFailure{false, ok.error()});
  InputQuery query;
  query.connection = &connection;
  Connection::Locked lock(connection);
  connection.finish(pa.pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<InputQuery*>(data);
        if (info != nullptr && info->default_source_name != nullptr && info->default_source_name[0] != '\0')
          q->default_source = info->default_source_name;
        q->connection->signal();
      },
      &query));
  if (!query.default_source) return std::unexpected(AudioInputFailure{true, ""});
  connection.finish(pa.pa_context_get_source_info_by_name(
      connection.context(), query.default_source->c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<InputQuery*>(data);
        if (eol == 0 && info != nullptr && !q->device) {
          AudioInputDevice device;
          device.source = info->name != nullptr ? info->name : "";
          if (info->description != nullptr) device.description = info->description;
          device.sample_rate = info->sample_spec.rate;
          device.channels = info->sample_spec.channels;
          q->device = std::move(device);
        }
        q->connection->signal();
      },
      &query));
  if (!query.device) return std::unexpected(AudioInputFailure{true, ""});
  return std::move(*query.device);
}

struct AudioCaptureStream::State {
  explicit State(DataCallback data, ErrorCallback error) : on_data(std::move(data)), sound(std::move(error)) {}

  DataCallback on_data;
  std::vector<float> aligned;  // a block copied when the server's memory is not float-aligned
  // Last: destroyed first, so no callback runs once the members above are gone.
  internal::Stream sound;

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* state = static_cast<State*>(self);
    const auto& pa = pulse();
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa.pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      // A hole (no data for that stretch) is skipped, as a device that delivered nothing.
      if (data != nullptr && !state->sound.failed()) {
        const std::size_t count = bytes / sizeof(float);
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
          state->on_data(std::span<const float>(static_cast<const float*>(data), count));
        } else {
          state->aligned.resize(count);
          std::memcpy(state->aligned.data(), data, count * sizeof(float));
          state->on_data(state->aligned);
        }
      }
      pa.pa_stream_drop(s);
    }
  }
};

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<AudioCaptureStream>, std::string> AudioCaptureStream::open(const AudioInputDevice& device,
                                                                                         DataCallback on_data,
                                                                                         ErrorCallback on_error) {
  const auto& pa = pulse();
  auto state = std::make_unique<State>(std::move(on_data), std::move(on_error));
  ZORVIK_TRY(state->sound.connection().connect("zorvik-audio"));
  Connection::Locked lock(state->sound.connection());
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.sample_rate, static_cast<std::uint8_t>(device.channels)};
  ZORVIK_TRY(state->sound.create("microphone", spec));
  pa_stream* stream = state->sound.get();
  pa.pa_stream_set_read_callback(stream, &State::on_read, state.get());
  // 10 ms fragments: the server's own default is far longer, which would make every block late.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa.pa_usec_to_bytes(10'000, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa.pa_stream_connect_record(stream, device.source.c_str(), &attr, flags) < 0)
    return std::unexpected(state->sound.connection().error_text());
  ZORVIK_TRY(state->sound.wait_ready());
  return std::unique_ptr<AudioCaptureStream>(new AudioCaptureStream(std::move(state)));
}

AudioCaptureStream::~AudioCaptureStream() = default;

std::expected<void, std::string> AudioCaptureStream::start() { return state_->sound.cork(0); }
std::expected<void, std::string> AudioCaptureStream::pause() { return state_->sound.cork(1); }

}  // namespace zorvik::platform
