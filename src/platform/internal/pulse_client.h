// The sound server's client, shared by the capture and the playback streams: libpulse's calls,
// looked up on first use under their own names, and one connection on a threaded main loop of its
// own that never starts a server.
#pragma once

#include <pulse/pulseaudio.h>

#include <expected>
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

}  // namespace zorvik::platform::internal
