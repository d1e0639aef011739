#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "platform/last_error.h"

namespace zorvik::platform {

namespace {

std::unexpected<std::error_code> not_known() {
  return std::unexpected(std::error_code(ENOENT, std::system_category()));
}

// A socket's two ends as inet_diag names them: `src` is the socket's own address, `dst` the
// other end's; addresses and ports in network order.
struct DiagId {
  std::uint32_t src = 0;
  std::uint16_t sport = 0;
  std::uint32_t dst = 0;
  std::uint16_t dport = 0;
};

struct DiagAnswer {
  std::uint8_t state = 0;
  DiagId id;
  UserId uid = 0;
};

// One exact lookup (no dump): the kernel finds the socket the way an arriving packet from
// `dst` to `src` would find it, so a listener is found with an empty `dst`.
SocketResult<DiagAnswer> ask_kernel(const DiagId& id) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval wait{.tv_sec = 2, .tv_usec = 0};  // the kernel answers at once; never hang on it
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return std::unexpected(last_error());

  static std::atomic<std::uint32_t> sequence{1};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence.fetch_add(1);
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_src[0] = id.src;
  message.request.id.idiag_sport = id.sport;
  message.request.id.idiag_dst[0] = id.dst;
  message.request.id.idiag_dport = id.dport;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(last_error());

  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::timed_out));
      return std::unexpected(last_error());
    }
    // Messages are copied out of the buffer before they are read: it has no alignment of its own.
    const auto length = static_cast<std::size_t>(n);
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= length) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + offset, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) break;
      const char* payload = buffer + offset + NLMSG_HDRLEN;
      const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
      offset += NLMSG_ALIGN(header.nlmsg_len);
      if (header.nlmsg_seq != message.header.nlmsg_seq) continue;
      if (header.nlmsg_type == NLMSG_ERROR) {
        if (payload_size < sizeof(nlmsgerr)) return not_known();
        nlmsgerr error{};
        std::memcpy(&error, payload, sizeof error);
        return std::unexpected(std::error_code(error.error == 0 ? ENOENT : -error.error, std::system_category()));
      }
      if (header.nlmsg_type == NLMSG_DONE) return not_known();
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) continue;
      inet_diag_msg reply{};
      std::memcpy(&reply, payload, sizeof reply);
      if (reply.idiag_family != AF_INET) return not_known();
      return DiagAnswer{
          reply.idiag_state,
          DiagId{reply.id.idiag_src[0], reply.id.idiag_sport, reply.id.idiag_dst[0], reply.id.idiag_dport},
          reply.idiag_uid};
    }
  }
}

SocketResult<sockaddr_in> address_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (r != 0) return std::unexpected(last_error());
  if (address.sin_family != AF_INET)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return address;
}

}  // namespace

UserId effective_user_id() { return static_cast<UserId>(::geteuid()); }

SocketResult<UserId> loopback_peer_owner(const Socket& connection) {
  auto local = ZORVIK_TRY(address_of(connection.fd(), false));
  auto peer = ZORVIK_TRY(address_of(connection.fd(), true));
  // The other end's socket: its own address is our peer's, and it points at us.
  const DiagId wanted{peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port};
  auto answer = ZORVIK_TRY(ask_kernel(wanted));
  const DiagId& got = answer.id;
  if (got.src != wanted.src || got.sport != wanted.sport || got.dst != wanted.dst || got.dport != wanted.dport)
    return not_known();
  return answer.uid;
}

SocketResult<UserId> loopback_listener_owner(std::uint16_t port) {
  const DiagId wanted{htonl(INADDR_LOOPBACK), htons(port), 0, 0};
  auto answer = ZORVIK_TRY(ask_kernel(wanted));
  const DiagId& got = answer.id;
  const bool loopback_or_any = got.src == htonl(INADDR_LOOPBACK) || got.src == htonl(INADDR_ANY);
  if (answer.state != TCP_LISTEN || got.sport != wanted.sport || !loopback_or_any) return not_known();
  return answer.uid;
}

}  // namespace zorvik::platform
