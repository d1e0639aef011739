// Who owns a TCP socket on the loopback, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag). Used by the loopback endpoint, the command-line send and the
// loopback MCP client.
#pragma once

#include <cstdint>

#include "platform/loopback_socket.h"

namespace zorvik::platform {

using UserId = std::uint32_t;

// The effective user of this process: the owner its own sockets get.
UserId effective_user_id();

// The user owning the other end of a loopback connection (accepted here or made from here), found
// by the connection's two addresses: IPv4, IPv6 (::1), and an IPv4 connection that a dual-stack
// listener took as an IPv6 socket with IPv4-mapped addresses. Fails with ENOENT when the kernel knows no such socket
// (for one, when the peer has already gone), or with the error of the lookup itself.
SocketResult<UserId> loopback_peer_owner(const Socket& connection);

// The user owning the socket that listens on 127.0.0.1 at `port` (a listener on every address
// of the port counts too). Fails with ENOENT when nothing listens there.
SocketResult<UserId> loopback_listener_owner(std::uint16_t port);

}  // namespace zorvik::platform
