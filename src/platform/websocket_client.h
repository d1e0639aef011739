// A synchronous WebSocket client over plain TCP (ws://) on an address already known: the
// managed browser's DevTools commands go through it. Each call blocks its thread; a stop token
// given to it cuts the wait at once by shutting the connection down.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/loopback_socket.h"
#include "platform/name_lookup.h"

namespace zorvik::platform {

struct WebSocketMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

class WebSocketClient {
 public:
  // The TCP connection to `to`, then the opening handshake with `host` as the Host header and
  // `target` as the request target; no Origin header is sent. A stop gives operation_canceled.
  static SocketResult<WebSocketClient> connect(const SocketEndpoint& to, std::string_view host, std::string_view target,
                                               std::stop_token stop = {});

  WebSocketClient(WebSocketClient&&) noexcept;
  WebSocketClient& operator=(WebSocketClient&&) noexcept;
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;
  ~WebSocketClient();

  // One text message in one frame.
  std::error_code send_text(std::string_view text, std::stop_token stop = {});
  // The next whole message; none when the peer ended the connection (a close frame or the end
  // of the stream). A stop gives operation_canceled.
  SocketResult<std::optional<WebSocketMessage>> read(std::stop_token stop = {});
  // Sends a close frame without a close code and waits a short while for the peer's; whatever
  // happens is ignored, and the connection is let go.
  void close();

 private:
  struct State;
  explicit WebSocketClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::platform
