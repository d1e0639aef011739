// Helpers of the loopback endpoint's tests: a shell that records what the endpoint asked of
// it, a listener running on its own thread, and raw exchanges with it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/ipc/local_ipc_server.h"
#include "platform/loopback_socket.h"

namespace zorvik::test {

class RecordingShell : public ipc::IpcShell {
 public:
  void summon_overlay() override { record("summon"); }
  void hide_overlay() override { record("hide"); }
  bool emit_app_event(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("emit " + std::string(event));
    payloads_.push_back(payload);
    return deliver_;
  }

  void set_deliver(bool deliver) {
    std::lock_guard lock(mutex_);
    deliver_ = deliver;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Json> payloads_;
  bool deliver_ = true;
};

// A listener on 127.0.0.1 with a fresh token, served until the object goes away.
class RunningEndpoint {
 public:
  explicit RunningEndpoint(ipc::ListenerOptions options = {})
      : token_(random_hex(32)), shell_(std::make_shared<RecordingShell>()) {
    auto listener = platform::TcpListener::bind_loopback(ipc::kListenBacklog);
    if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
    port_ = listener->port();
    auto shared_token = std::make_shared<const SecretString>(token_);
    thread_ = std::jthread(
        [listener = std::move(*listener), shared_token, shell = shell_, options](std::stop_token stop) mutable {
          ipc::run_local_ipc_listener(std::move(listener), shared_token, shell, stop, options);
        });
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  RecordingShell& shell() { return *shell_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string token_;
  std::shared_ptr<RecordingShell> shell_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Reads until the peer closes (or `timeout` passes without data).
inline std::string read_to_end(platform::Socket& socket, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  socket.set_receive_timeout(timeout);
  return socket.read_until_closed();
}

// Sends the bytes, closes the sending side and returns the whole answer.
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  auto socket = platform::connect_loopback(port);
  if (!socket) throw std::runtime_error("connect failed: " + socket.error().message());
  if (auto error = socket->write_all(request)) throw std::runtime_error("write failed: " + error.message());
  socket->shutdown_write();
  return read_to_end(*socket);
}

// The sanitizers' runtime opens descriptors of its own (to probe memory), so with every
// descriptor in use it reports faults that are not there: tests that use up the process's
// descriptors run in the plain build only.
// GCC announces AddressSanitizer by a macro; clang 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_TEST_ADDRESS_SANITIZER 1
#endif
#endif
inline constexpr bool kSanitizedBuild =
#if defined(ZORVIK_TEST_ADDRESS_SANITIZER)
    true;
#else
    false;
#endif

inline std::string http_answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace zorvik::test
