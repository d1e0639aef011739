// A WebSocket client over TLS (wss://): one duplex session per connection, with an I/O thread of
// its own that reads every frame and writes one message at a time. The voice sessions use it.
// Trust follows the program's one rule: OpenSSL's default store, or SSL_CERT_FILE / SSL_CERT_DIR
// when set; verification is never turned off, and the certificate must name the host dialled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/runtime.h"

namespace zorvik::platform {

// Where a wss:// address leads: the host as dialled (IPv6 without brackets), the port, the Host
// header's text and the request target.
struct WebSocketTarget {
  std::string host;
  bool ip_literal = false;
  std::uint16_t port = 443;
  std::string host_header;
  std::string target;  // path and query
};

// The target of a wss:// address; fails with a description of what makes it unusable (another
// scheme, no host, user information, a fragment).
Result<WebSocketTarget> websocket_target(std::string_view url);

// Fails with a description when the text cannot be sent as an HTTP header value: a control
// character other than tab, or DEL.
Result<void> check_header_value(std::string_view value);

// The peer's Close frame: its status code and reason.
struct WebSocketClose {
  std::uint16_t code = 0;
  std::string reason;
};

// What the session's I/O thread reports, in order. Exactly one of on_close, on_error and on_end
// ends the reports: on_close with the peer's Close (none when it carried no payload), on_error with
// the failure's description (a reset, a cut TLS stream, a message over the bound, a cut after a
// close that the peer did not answer), on_end when the peer closed TLS cleanly without a Close.
struct WebSocketEvents {
  std::function<void(std::string text)> on_text;
  std::function<void(std::string bytes)> on_binary;
  std::function<void(std::optional<WebSocketClose>)> on_close;
  std::function<void(std::string description)> on_error;
  std::function<void()> on_end;
};

struct WebSocketOptions {
  std::string protocol;                        // the Sec-WebSocket-Protocol header, the only one added to the handshake
  Clock::time_point deadline;                  // for the lookup, the connection, TLS and the upgrade together
  std::size_t max_message_bytes = 4u << 20;    // a longer incoming message ends the session
  std::chrono::milliseconds close_wait{3000};  // how long a close waits for the peer's Close
  std::string thread_name = "websocket";
};

struct WebSocketConnectError {
  bool timed_out = false;
  std::string description;
};

class WebSocketSession;

// Connects, secures and upgrades, then starts the session's I/O thread, which reads at once.
std::expected<std::shared_ptr<WebSocketSession>, WebSocketConnectError> connect_websocket(const WebSocketTarget& target,
                                                                                          WebSocketOptions options,
                                                                                          WebSocketEvents events);

class WebSocketSession {
 public:
  struct Impl;
  explicit WebSocketSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Dropping the last handle closes the session.
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // Writes one text message and waits until it is written; fails with the description once the
  // session is closing or broken. One writer at a time.
  Result<void> send_text(std::string message);
  // Sends a Close without a status code (after a write in progress), waits up to close_wait for
  // the peer's Close and then cuts the connection. Returns at once; repeated calls do nothing.
  void close();
  // Cuts the connection after `wait` unless it has ended by then, sending nothing: a close that
  // must not wait behind a peer that stopped reading.
  void cut_after(std::chrono::milliseconds wait);
  // Whether the I/O thread has ended (connection closed, nothing left open); waits until the
  // deadline for it.
  bool wait_ended(Deadline deadline) const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvik::platform
