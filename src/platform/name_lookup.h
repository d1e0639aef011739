// Host names looked up with the system's resolver, bounded in time. Used where a name must be
// refused when it leads to a local or private address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::platform {

// A numeric address: four bytes for IPv4, sixteen for IPv6.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// The address a numeric text names, in the strict forms only: IPv4 as four decimal parts
// without leading zeros, IPv6 in its usual text form without brackets. None otherwise.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// An address with its port, as a connection goes to it.
struct SocketEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

// The endpoint a socket address of the IPv4 or IPv6 family names (`address` points at `length`
// bytes); none for any other family. IPv6 flow label and scope are not part of it.
std::optional<SocketEndpoint> socket_endpoint(const void* address, std::size_t length);
// A new socket that is closed on exec; -1 when the system refuses one.
int open_socket(int family, int type, int protocol);

// The addresses `host` resolves to, as numeric texts ("127.0.0.1", "::1"). The lookup runs on the
// blocking pool; when it has not answered within `limit` the caller gets timed_out and the lookup
// finishes unobserved, and the same at once with operation_canceled when `stop` is requested. A
// name that does not resolve gives no_such_device_or_address.
std::expected<std::vector<std::string>, std::error_code> resolve_host_addresses(std::string_view host,
                                                                                std::chrono::milliseconds limit,
                                                                                std::stop_token stop = {});

}  // namespace zorvik::platform
