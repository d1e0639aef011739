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

#include <algorithm>
#include <array>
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
// other end's; addresses (four words, IPv4 in the first) and ports in network order.
struct DiagId {
  std::uint8_t family = AF_INET;
  std::array<std::uint32_t, 4> src{};
  std::uint16_t sport = 0;
  std::array<std::uint32_t, 4> dst{};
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
  message.request.sdiag_family = id.family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  std::copy(id.src.begin(), id.src.end(), message.request.id.idiag_src);
  message.request.id.idiag_sport = id.sport;
  std::copy(id.dst.begin(), id.dst.end(), message.request.id.idiag_dst);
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
      if (reply.idiag_family != AF_INET && reply.idiag_family != AF_INET6) return not_known();
      DiagAnswer answer;
      answer.state = reply.idiag_state;
      answer.id.family = reply.idiag_family;
      std::copy(std::begin(reply.id.idiag_src), std::end(reply.id.idiag_src), answer.id.src.begin());
      answer.id.sport = reply.id.idiag_sport;
      std::copy(std::begin(reply.id.idiag_dst), std::end(reply.id.idiag_dst), answer.id.dst.begin());
      answer.id.dport = reply.id.idiag_dport;
      answer.uid = reply.idiag_uid;
      return answer;
    }
  }
}

// A socket address as inet_diag words it: the family and four words.
struct DiagAddress {
  std::uint8_t family = AF_INET;
  std::array<std::uint32_t, 4> words{};
  std::uint16_t port = 0;
};

SocketResult<DiagAddress> address_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (r != 0) return std::unexpected(last_error());
  DiagAddress out;
  if (address.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    out.words[0] = in.sin_addr.s_addr;
    out.port = in.sin_port;
    return out;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    out.family = AF_INET6;
    std::memcpy(out.words.data(), &in6.sin6_addr, 16);
    out.port = in6.sin6_port;
    return out;
  }
  return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
}

// An IPv4 address in the IPv4-mapped IPv6 form an IPv6 socket of a dual-stack listener holds.
std::array<std::uint32_t, 4> mapped(std::uint32_t v4) { return {0, 0, htonl(0xFFFF), v4}; }

// Whether the answer names the socket asked for, whichever family the kernel keeps it in.
bool same_ends(const DiagAnswer& answer, const DiagId& wanted) {
  const DiagId& got = answer.id;
  if (got.sport != wanted.sport || got.dport != wanted.dport) return false;
  if (got.family == wanted.family) return got.src == wanted.src && got.dst == wanted.dst;
  if (wanted.family == AF_INET && got.family == AF_INET6)
    return got.src == mapped(wanted.src[0]) && got.dst == mapped(wanted.dst[0]);
  return false;
}

}  // namespace

UserId effective_user_id() { return static_cast<UserId>(::geteuid()); }

SocketResult<UserId> loopback_peer_owner(const Socket& connection) {
  auto local = ZORVIK_TRY(address_of(connection.fd(), false));
  auto peer = ZORVIK_TRY(address_of(connection.fd(), true));
  // The other end's socket: its own address is our peer's, and it points at us.
  const DiagId wanted{local.family, peer.words, peer.port, local.words, local.port};
  auto answer = ask_kernel(wanted);
  // A dual-stack listener's connection from an IPv4 client is an IPv6 socket with mapped
  // addresses; a kernel that does not find it by its IPv4 ends is asked in that form.
  if (!answer && answer.error().value() == ENOENT && wanted.family == AF_INET) {
    const DiagId as_mapped{AF_INET6, mapped(peer.words[0]), peer.port, mapped(local.words[0]), local.port};
    answer = ask_kernel(as_mapped);
    if (answer && !same_ends(*answer, as_mapped)) return not_known();
    if (!answer) return std::unexpected(answer.error());
    return answer->uid;
  }
  if (!answer) return std::unexpected(answer.error());
  if (!same_ends(*answer, wanted)) return not_known();
  return answer->uid;
}

SocketResult<UserId> loopback_listener_owner(std::uint16_t port) {
  const DiagId wanted{AF_INET, {htonl(INADDR_LOOPBACK), 0, 0, 0}, htons(port), {}, 0};
  auto answer = ZORVIK_TRY(ask_kernel(wanted));
  const DiagId& got = answer.id;
  const bool loopback_or_any =
      got.family == AF_INET && (got.src[0] == htonl(INADDR_LOOPBACK) || got.src[0] == htonl(INADDR_ANY));
  if (answer.state != TCP_LISTEN || got.sport != wanted.sport || !loopback_or_any) return not_known();
  return answer.uid;
}

}  // namespace zorvik::platform
