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
  Connection connection;
  pa_stream* stream = nullptr;
  DataCallback on_data;
  ErrorCallback on_error;
  std::atomic<bool> failed{false};
  std::vector<float> aligned;  // a block copied when the server's memory is not float-aligned

  // The stream goes before the connection (a member, destroyed after this body): once this has
  // returned no callback runs.
  ~State() {
    if (stream == nullptr) return;
    Connection::Locked lock(connection);
    const auto& pa = pulse();
    pa.pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa.pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa.pa_context_set_state_callback(connection.context(), nullptr, nullptr);
    pa.pa_stream_disconnect(stream);
    pa.pa_stream_unref(stream);
  }

  void report(const std::string& text) {
    if (failed.exchange(true)) return;
    if (on_error) on_error(text);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* state = static_cast<State*>(self);
    const pa_stream_state_t now = pulse().pa_stream_get_state(s);
    if (now == PA_STREAM_FAILED) state->report(state->connection.error_text());
    state->connection.signal();
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* state = static_cast<State*>(self);
    if (!PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(c)) && state->stream != nullptr)
      state->report(state->connection.error_text());
    state->connection.signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* state = static_cast<State*>(self);
    const auto& pa = pulse();
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa.pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      // A hole (no data for that stretch) is skipped, as a device that delivered nothing.
      if (data != nullptr && !state->failed.load(std::memory_order_relaxed)) {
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

  std::expected<void, std::string> cork(int paused) { return connection.cork(stream, paused); }
};

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<AudioCaptureStream>, std::string> AudioCaptureStream::open(const AudioInputDevice& device,
                                                                                         DataCallback on_data,
                                                                                         ErrorCallback on_error) {
  const auto& pa = pulse();
  auto state = std::make_unique<State>();
  state->on_data = std::move(on_data);
  state->on_error = std::move(on_error);
  ZORVIK_TRY(state->connection.connect("zorvik-audio"));
  Connection::Locked lock(state->connection);
  pa.pa_context_set_state_callback(state->connection.context(), &State::on_context_state, state.get());
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device.sample_rate, static_cast<std::uint8_t>(device.channels)};
  state->stream = pa.pa_stream_new(state->connection.context(), "microphone", &spec, nullptr);
  if (state->stream == nullptr) return std::unexpected(state->connection.error_text());
  pa.pa_stream_set_state_callback(state->stream, &State::on_stream_state, state.get());
  pa.pa_stream_set_read_callback(state->stream, &State::on_read, state.get());
  // 10 ms fragments: the server's own default is far longer, which would make every block late.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa.pa_usec_to_bytes(10'000, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa.pa_stream_connect_record(state->stream, device.source.c_str(), &attr, flags) < 0)
    return std::unexpected(state->connection.error_text());
  for (;;) {
    const pa_stream_state_t now = pa.pa_stream_get_state(state->stream);
    if (now == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(now)) return std::unexpected(state->connection.error_text());
    state->connection.wait();
  }
  return std::unique_ptr<AudioCaptureStream>(new AudioCaptureStream(std::move(state)));
}

AudioCaptureStream::~AudioCaptureStream() = default;

std::expected<void, std::string> AudioCaptureStream::start() { return state_->cork(0); }
std::expected<void, std::string> AudioCaptureStream::pause() { return state_->cork(1); }

}  // namespace zorvik::platform
