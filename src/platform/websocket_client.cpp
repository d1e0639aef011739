#include "platform/websocket_client.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

namespace zorvik::platform {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// How long close() waits for the peer's close frame.
constexpr std::chrono::milliseconds kCloseWait{1000};

// Shuts the connection down when the stop fires, ending the blocking call in progress.
class CutOnStop {
 public:
  CutOnStop(std::stop_token stop, int fd)
      : callback_(std::move(stop), [fd] {
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

std::error_code to_std(const boost::system::error_code& error) { return static_cast<std::error_code>(error); }

bool is_end_of_stream(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof ||
         error == boost::beast::http::error::end_of_stream || error == asio::error::connection_reset;
}

}  // namespace

struct WebSocketClient::State {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  int fd() { return ws.next_layer().is_open() ? ws.next_layer().native_handle() : -1; }
};

WebSocketClient::WebSocketClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() = default;

SocketResult<WebSocketClient> WebSocketClient::connect(const SocketEndpoint& to, std::string_view host,
                                                       std::string_view target, std::stop_token stop) {
  auto socket = connect_endpoint(to, stop);
  if (!socket) return std::unexpected(socket.error());
  auto state = std::make_unique<State>();
  boost::system::error_code error;
  const int fd = socket->release();
  state->ws.next_layer().assign(to.ip.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(to_std(error));
  }
  {
    CutOnStop cut(stop, state->fd());
    state->ws.handshake(std::string(host), std::string(target), error);
  }
  if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (error) return std::unexpected(to_std(error));
  return WebSocketClient(std::move(state));
}

std::error_code WebSocketClient::send_text(std::string_view text, std::stop_token stop) {
  boost::system::error_code error;
  {
    CutOnStop cut(stop, state_->fd());
    state_->ws.text(true);
    state_->ws.write(asio::buffer(text.data(), text.size()), error);
  }
  if (stop.stop_requested()) return std::make_error_code(std::errc::operation_canceled);
  return to_std(error);
}

SocketResult<std::optional<WebSocketMessage>> WebSocketClient::read(std::stop_token stop) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  {
    CutOnStop cut(stop, state_->fd());
    state_->ws.read(buffer, error);
  }
  if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (error) {
    if (is_end_of_stream(error)) return std::optional<WebSocketMessage>{};
    return std::unexpected(to_std(error));
  }
  WebSocketMessage message;
  message.text = state_->ws.got_text();
  message.data = boost::beast::buffers_to_string(buffer.data());
  return std::optional<WebSocketMessage>(std::move(message));
}

void WebSocketClient::close() {
  if (!state_ || !state_->ws.is_open()) return;
  // The synchronous close would wait for the peer's answer without end: the asynchronous one
  // runs for a bounded while instead, and the connection goes with the state.
  state_->ws.async_close(websocket::close_reason{}, [](const boost::system::error_code&) {});
  state_->io.restart();
  state_->io.run_for(kCloseWait);
  state_->io.stop();
  state_.reset();
}

}  // namespace zorvik::platform
