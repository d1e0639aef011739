// A page's DevTools WebSocket played by the tests: it accepts one connection, records the
// upgrade request and the first command, then plays a script, for replies a real page does not give.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"

namespace zorvik::browser::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A page's WebSocket: records the upgrade request and the command, then plays `script`.
class PageStub {
 public:
  using Script = std::function<void(websocket::stream<asio::ip::tcp::socket>&)>;
  explicit PageStub(Script script) : script_(std::move(script)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~PageStub() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string address() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/page/P1";
  }
  std::string command() {
    std::lock_guard lock(mutex_);
    return command_;
  }
  std::string upgrade() {
    std::lock_guard lock(mutex_);
    return upgrade_;
  }

 private:
  void serve() {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(socket, buffer, request, error);
    if (error) return;
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(request, error);
    if (error) return;
    beast::flat_buffer message;
    ws.read(message, error);
    {
      std::lock_guard lock(mutex_);
      std::ostringstream head;
      head << request.base();
      upgrade_ = head.str();
      command_ = beast::buffers_to_string(message.data());
    }
    if (!error) script_(ws);
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::mutex mutex_;
  std::string command_;
  std::string upgrade_;
  std::thread thread_;
};

inline void send(websocket::stream<asio::ip::tcp::socket>& ws, const std::string& text, bool binary = false) {
  ws.binary(binary);
  boost::system::error_code ignored;
  ws.write(asio::buffer(text), ignored);
}

inline void hold_open(websocket::stream<asio::ip::tcp::socket>& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ignored;
  ws.read(buffer, ignored);  // until the client closes
}

// A stub page that answers its one Runtime.evaluate with `value` as the script's text.
inline std::function<void(websocket::stream<asio::ip::tcp::socket>&)> evaluates_to(std::string value) {
  return [value](websocket::stream<asio::ip::tcp::socket>& ws) {
    Json reply = {{"id", 1}, {"result", {{"result", {{"type", "string"}, {"value", value}}}}}};
    send(ws, reply.dump());
    hold_open(ws);
  };
}

}  // namespace zorvik::browser::testing
