// The sound server's client, shared by the capture and the playback streams: libpulse's calls,
// looked up on first use under their own names, and one connection on a threaded main loop of its
// own that never starts a server.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "platform/on_demand_library.h"

namespace zorvik::platform::internal {

struct Libpulse {
#define ZORVIK_PULSE_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBPULSE_SONAME, #name))
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_new);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_free);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_start);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_stop);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_lock);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_unlock);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_wait);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_signal);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_get_api);
  ZORVIK_PULSE_FUNCTION(pa_threaded_mainloop_set_name);
  ZORVIK_PULSE_FUNCTION(pa_context_new);
  ZORVIK_PULSE_FUNCTION(pa_context_unref);
  ZORVIK_PULSE_FUNCTION(pa_context_connect);
  ZORVIK_PULSE_FUNCTION(pa_context_disconnect);
  ZORVIK_PULSE_FUNCTION(pa_context_get_state);
  ZORVIK_PULSE_FUNCTION(pa_context_errno);
  ZORVIK_PULSE_FUNCTION(pa_context_set_state_callback);
  ZORVIK_PULSE_FUNCTION(pa_context_get_server_info);
  ZORVIK_PULSE_FUNCTION(pa_context_get_source_info_by_name);
  ZORVIK_PULSE_FUNCTION(pa_operation_get_state);
  ZORVIK_PULSE_FUNCTION(pa_operation_unref);
  ZORVIK_PULSE_FUNCTION(pa_stream_new);
  ZORVIK_PULSE_FUNCTION(pa_stream_unref);
  ZORVIK_PULSE_FUNCTION(pa_stream_set_state_callback);
  ZORVIK_PULSE_FUNCTION(pa_stream_set_read_callback);
  ZORVIK_PULSE_FUNCTION(pa_stream_connect_record);
  ZORVIK_PULSE_FUNCTION(pa_stream_disconnect);
  ZORVIK_PULSE_FUNCTION(pa_stream_get_state);
  ZORVIK_PULSE_FUNCTION(pa_stream_peek);
  ZORVIK_PULSE_FUNCTION(pa_stream_drop);
  ZORVIK_PULSE_FUNCTION(pa_stream_cork);
  ZORVIK_PULSE_FUNCTION(pa_strerror);
  ZORVIK_PULSE_FUNCTION(pa_usec_to_bytes);
  ZORVIK_PULSE_FUNCTION(pa_context_get_sink_info_by_name);
  ZORVIK_PULSE_FUNCTION(pa_stream_set_write_callback);
  ZORVIK_PULSE_FUNCTION(pa_stream_connect_playback);
  ZORVIK_PULSE_FUNCTION(pa_stream_begin_write);
  ZORVIK_PULSE_FUNCTION(pa_stream_write);
  ZORVIK_PULSE_FUNCTION(pa_stream_cancel_write);
#undef ZORVIK_PULSE_FUNCTION
};

inline const Libpulse& pulse() {
  static const Libpulse table;
  return table;
}

// One connection to the sound server on a threaded main loop of its own. The callbacks run on
// the loop's thread; everything else takes the loop's lock.
class Connection {
 public:
  ~Connection() {
    const auto& pa = pulse();
    if (loop_ != nullptr) pa.pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa.pa_context_disconnect(context_);
      pa.pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa.pa_threaded_mainloop_free(loop_);
  }

  // Connects without ever starting a server; fails with the client's text.
  std::expected<void, std::string> connect(const char* thread_name) {
    const auto& pa = pulse();
    loop_ = pa.pa_threaded_mainloop_new();
    if (loop_ == nullptr) return std::unexpected("cannot create the sound client's main loop");
    pa.pa_threaded_mainloop_set_name(loop_, thread_name);
    context_ = pa.pa_context_new(pa.pa_threaded_mainloop_get_api(loop_), "zorvik-studio");
    if (context_ == nullptr) return std::unexpected("cannot create the sound client's context");
    pa.pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(error_text());
    Locked lock(*this);
    if (pa.pa_threaded_mainloop_start(loop_) < 0) return std::unexpected("cannot start the sound client's main loop");
    for (;;) {
      const pa_context_state_t state = pa.pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(error_text());
      wait();
    }
  }

  // Runs an operation and waits for its end under the lock (held by the caller).
  void finish(pa_operation* operation) {
    if (operation == nullptr) return;
    const auto& pa = pulse();
    while (pa.pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(context_))) break;
      wait();
    }
    pa.pa_operation_unref(operation);
  }

  // Corks (1) or uncorks (0) a stream of this connection and waits for the server's answer;
  // fails with the client's text. The caller does not hold the lock.
  std::expected<void, std::string> cork(pa_stream* stream, int paused) {
    Locked lock(*this);
    struct Outcome {
      Connection* connection;
      int success = 0;
    } outcome{this};
    finish(pulse().pa_stream_cork(
        stream, paused,
        [](pa_stream*, int success, void* data) {
          auto* o = static_cast<Outcome*>(data);
          o->success = success;
          o->connection->signal();
        },
        &outcome));
    if (outcome.success == 0) return std::unexpected(error_text());
    return {};
  }

  std::string error_text() const { return pulse().pa_strerror(pulse().pa_context_errno(context_)); }
  void wait() { pulse().pa_threaded_mainloop_wait(loop_); }
  void signal() { pulse().pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }

  struct Locked {
    explicit Locked(Connection& connection) : c(connection) { pulse().pa_threaded_mainloop_lock(c.loop_); }
    ~Locked() { pulse().pa_threaded_mainloop_unlock(c.loop_); }
    Connection& c;
  };

 private:
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// One stream on a connection of its own, as the capture and the playback streams hold it: the
// first failure of the stream or the connection is reported once, and the destructor detaches
// every callback under the lock before the stream and then the connection go, so that once it has
// returned none runs. The owner keeps it as its last member, destroyed before the state its data
// callback reads.
class Stream {
 public:
  using ErrorCallback = std::function<void(const std::string& text)>;

  explicit Stream(ErrorCallback on_error) : on_error_(std::move(on_error)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (stream_ == nullptr) return;
    Connection::Locked lock(connection_);
    const auto& pa = pulse();
    pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa.pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa.pa_context_set_state_callback(connection_.context(), nullptr, nullptr);
    pa.pa_stream_disconnect(stream_);
    pa.pa_stream_unref(stream_);
  }

  Connection& connection() { return connection_; }
  pa_stream* get() const { return stream_; }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Makes the stream, unconnected, and watches its state and the connection's. The caller holds
  // the connection's lock, sets its data callback and connects the stream, then calls
  // wait_ready under the same lock.
  std::expected<void, std::string> create(const char* name, const pa_sample_spec& spec) {
    const auto& pa = pulse();
    pa.pa_context_set_state_callback(connection_.context(), &Stream::on_context_state, this);
    stream_ = pa.pa_stream_new(connection_.context(), name, &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(connection_.error_text());
    pa.pa_stream_set_state_callback(stream_, &Stream::on_stream_state, this);
    return {};
  }

  std::expected<void, std::string> wait_ready() {
    for (;;) {
      const pa_stream_state_t now = pulse().pa_stream_get_state(stream_);
      if (now == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(now)) return std::unexpected(connection_.error_text());
      connection_.wait();
    }
  }

  std::expected<void, std::string> cork(int paused) { return connection_.cork(stream_, paused); }

 private:
  void report(const std::string& text) {
    if (failed_.exchange(true)) return;
    if (on_error_) on_error_(text);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* stream = static_cast<Stream*>(self);
    if (pulse().pa_stream_get_state(s) == PA_STREAM_FAILED) stream->report(stream->connection_.error_text());
    stream->connection_.signal();
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* stream = static_cast<Stream*>(self);
    if (!PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(c)) && stream->stream_ != nullptr)
      stream->report(stream->connection_.error_text());
    stream->connection_.signal();
  }

  Connection connection_;
  pa_stream* stream_ = nullptr;
  ErrorCallback on_error_;
  std::atomic<bool> failed_{false};
};

}  // namespace zorvik::platform::internal
