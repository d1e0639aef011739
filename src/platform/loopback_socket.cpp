/*
 * Implements blocking TCP sockets on raw descriptors, a listener bound to the IPv4 loopback
 * address, and connects that end in such a socket. A listener waits in poll and wraps an accepted
 * descriptor in a Socket, which then reads, writes, shuts down or hands it on. A descriptor of -1
 * marks an empty object, and a move leaves the source so. Errors come back as std::error_code,
 * with timed_out for an expired wait. Calls interrupted by a signal are resumed, except in accept,
 * which returns early with no socket.
 */
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/internal/stop_signal.h"
#include "platform/last_error.h"

namespace zorvik::platform {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Splits the milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us. Zero turns the timeout off, so the socket then waits without limit.
std::error_code set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

}  // namespace

// The held descriptor is closed before the other's is taken; the self-assignment check keeps that
// close from destroying the very descriptor being kept.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::error_code Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

std::error_code Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

// Returns as soon as some bytes are there, so a result may be shorter than the span. For a
// non-empty span, 0 means that the peer has ended its side.
SocketResult<std::size_t> Socket::read_some(std::span<char> into) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // SO_RCVTIMEO reports an expired wait as "would block".
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
    return std::unexpected(last_error());
  }
}

SocketResult<std::size_t> Socket::read_some_until(std::span<char> into,
                                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as expired. The deadline is
    // tested before the poll: once it has passed, the result is timed_out even if data is waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The cap keeps the count within poll's int; a wait that ends at the cap just goes round again
    // with the time still left.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Readable, closed or failed: the read tells which.
    if (ready > 0) return read_some(into);
  }
}

// A timeout or an error ends the loop just as the peer's close does, and the bytes received up to
// then are returned without telling which it was.
std::string Socket::read_until_closed() {
  std::string received;
  char buffer[4096];
  for (;;) {
    auto n = read_some(buffer);
    if (!n || *n == 0) break;
    received.append(buffer, *n);
  }
  return received;
}

// One send may take only part of the bytes, so the view shrinks until it is empty. A send timeout
// applies to each send, not to the whole, and after an error part of the bytes may already be on
// their way. MSG_NOSIGNAL turns a vanished reader into an error code instead of SIGPIPE.
std::error_code Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The peer reads end of stream after the last bytes, while this side can still receive its answer.
void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The caller must close the returned descriptor; this object is empty afterwards.
int Socket::release() { return std::exchange(fd_, -1); }

// Both descriptors refer to one connection, so a shutdown or a timeout set through either affects
// both, while closing one leaves the other open.
SocketResult<Socket> Socket::duplicate() const {
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return Socket(copy);
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

// Port 0 lets the kernel choose a free port.
SocketResult<TcpListener> TcpListener::bind_loopback(int backlog) { return bind_loopback_port(0, backlog); }

SocketResult<TcpListener> TcpListener::bind_loopback_port(std::uint16_t port, int backlog) {
  TcpListener listener;
  // Non-blocking, so that accept after a readiness wait never hangs on a vanished peer.
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd_ < 0) return std::unexpected(last_error());
  sockaddr_in addr = loopback_address(port);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(last_error());
  if (::listen(listener.fd_, backlog) != 0) return std::unexpected(last_error());
  // Asks the kernel for the port really bound, since the requested one may have been 0.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::unexpected(last_error());
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

// An empty optional means no connection this time, not necessarily that the whole wait has passed:
// a signal or a peer that left before the accept gives it too.
SocketResult<std::optional<Socket>> TcpListener::accept(std::chrono::milliseconds wait) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::optional<Socket>{};
    return std::unexpected(last_error());
  }
  if (ready == 0) return std::optional<Socket>{};
  // The accepted socket is blocking: flags of the listener are not inherited by accept4.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return std::optional<Socket>{};
    return std::unexpected(last_error());
  }
  return std::optional<Socket>(Socket(fd));
}

void TcpListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SocketResult<Socket> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket socket(fd);
  sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return socket;
  if (errno != EINTR) return std::unexpected(last_error());
  // An interrupted connect goes on in the background: wait for it and take its outcome.
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // Writability only says that the attempt has ended; SO_ERROR holds its outcome, 0 for success.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(last_error());
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  return socket;
}

SocketResult<Socket> connect_endpoint(const SocketEndpoint& to, std::stop_token stop,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (to.ip.v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(to.port);
    // The address bytes are copied unchanged, so they must already be in network order; only the
    // port is converted.
    std::memcpy(&addr->sin6_addr, to.ip.bytes.data(), 16);
    length = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(to.port);
    std::memcpy(&addr->sin_addr, to.ip.bytes.data(), 4);
    length = sizeof *addr;
  }
  // Non-blocking while connecting, so that a stop ends a connection attempt that would otherwise
  // wait for the system's own limit of minutes; blocking again once connected.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect that has begun; the loop below
    // waits for its end.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    internal::StopSignal stopped(stop);
    for (;;) {
      // A triggered token makes the second descriptor readable, which wakes the poll and leads
      // back to this check.
      if (stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      const int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      // Tested before the token, so a finished attempt wins over a stop arriving in the same poll.
      // Error bits count as well, as SO_ERROR then gives the reason.
      if (fds[0].revents != 0) break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(last_error());
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only the non-blocking bit and keeps the other flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return socket;
}

}  // namespace zorvik::platform
