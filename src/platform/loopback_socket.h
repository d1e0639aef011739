// TCP sockets: a listener on the IPv4 loopback address at a port the system chooses, accepted
// connections, the client side on the loopback, and a connection to an address already resolved
// and checked. Used by the local endpoint, the command-line send and the managed browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/name_lookup.h"

namespace zorvik::platform {

template <typename T>
using SocketResult = std::expected<T, std::error_code>;

// One connected stream socket; closed when it goes away.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Each blocking read (or write) then waits at most this long; zero means no limit.
  std::error_code set_receive_timeout(std::chrono::milliseconds timeout);
  std::error_code set_send_timeout(std::chrono::milliseconds timeout);
  // Bytes read, 0 at the end of the stream. An interrupted read is repeated; a read that ran
  // into the receive timeout fails with std::errc::timed_out.
  SocketResult<std::size_t> read_some(std::span<char> into);
  // The same, but waiting for data no later than `deadline` (std::errc::timed_out then), and
  // never longer than the receive timeout allows.
  SocketResult<std::size_t> read_some_until(std::span<char> into, std::chrono::steady_clock::time_point deadline);
  // Everything until the peer closes; a read error or timeout ends the reading early.
  std::string read_until_closed();
  // Writes every byte or fails; a peer that has gone gives an error, never a signal.
  std::error_code write_all(std::string_view bytes);
  // No more bytes will be sent; the peer reads the end of the stream.
  void shutdown_write();
  // Both directions end: a read or write blocked on this connection in another thread returns at
  // once. The descriptor stays open until close(), so this is safe while another thread uses it.
  void shutdown_both();
  // Gives up the descriptor to the caller, who closes it; the socket is left empty.
  int release();
  // A second handle of the same connection.
  SocketResult<Socket> duplicate() const;
  void close();

 private:
  int fd_ = -1;
};

// A listening socket bound to 127.0.0.1.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() { close(); }

  // Binds 127.0.0.1 with port 0 (the system chooses) and listens with `backlog`.
  static SocketResult<TcpListener> bind_loopback(int backlog);
  // Binds 127.0.0.1 at exactly `port` (address_in_use when another socket holds it).
  static SocketResult<TcpListener> bind_loopback_port(std::uint16_t port, int backlog);

  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Waits up to `wait` for a connection and accepts it; none when none came in time.
  SocketResult<std::optional<Socket>> accept(std::chrono::milliseconds wait);
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A blocking connection to 127.0.0.1 at `port`, with no time limit of its own.
SocketResult<Socket> connect_loopback(std::uint16_t port);

// A blocking connection to the address, IPv4 or IPv6; given up with operation_canceled as soon as
// `stop` is requested, and with timed_out once `deadline` (when given) has passed.
SocketResult<Socket> connect_endpoint(const SocketEndpoint& to, std::stop_token stop = {},
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zorvik::platform
