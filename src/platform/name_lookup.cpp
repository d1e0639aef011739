/*
 * Turns host names, numeric texts and raw socket addresses into plain address values, and opens
 * sockets. resolve_host_addresses runs the blocking lookup on another thread and waits for
 * whichever comes first: the answer, the time limit or a stop request. Its numeric texts are in a
 * form parse_ip_literal can read back into bytes.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/runtime.h"

namespace zorvik::platform {

namespace {

using Answer = std::expected<std::vector<std::string>, std::error_code>;

Answer lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type given, getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // errno carries the reason only for EAI_SYSTEM; the other codes are the resolver's own and
    // become one error.
    if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
    return std::unexpected(std::make_error_code(std::errc::no_such_device_or_address));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (where && ::inet_ntop(a->ai_family, where, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  IpAddress out;
  if (::inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::optional<SocketEndpoint> socket_endpoint(const void* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family = 0;
  // Copied rather than cast, since the caller's pointer may not be aligned for a sockaddr; the
  // length is checked before each larger copy.
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
  SocketEndpoint out;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(out.ip.bytes.data(), &in.sin_addr, 4);
    // The port is stored in network order: the bytes 0x1F 0x90 become 8080.
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

// Setting close-on-exec within the socket call leaves no moment in which another thread's fork and
// exec could inherit the descriptor.
int open_socket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

std::expected<std::vector<std::string>, std::error_code> resolve_host_addresses(std::string_view host,
                                                                                std::chrono::milliseconds limit,
                                                                                std::stop_token stop) {
  // The resolver cannot be interrupted; a lookup past the limit is abandoned and ends by itself.
  auto outcome = run_blocking_until<Answer>(
      "name-lookup", [name = std::string(host)](std::stop_token) { return lookup(name); }, Clock::now() + limit,
      std::move(stop));
  // A value means only that the lookup finished: the Answer inside may still hold the resolver's
  // error, which is passed on as it is.
  if (outcome.end == BlockingEnd::value) return std::move(*outcome.value);
  if (outcome.end == BlockingEnd::deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
  if (outcome.end == BlockingEnd::stopped) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  // Any other end gave no answer at all, so it is reported as a condition that may pass.
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace zorvik::platform
