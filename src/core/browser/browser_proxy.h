// The confinement proxy of the managed browser: a forwarding proxy on 127.0.0.1 through which the
// browser reaches only destinations whose names resolve to public addresses, and only while the
// emergency stop is released. It serves the owner alone: a connection of another user is closed
// before anything is read from it. Refusals close the browser's connection without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "platform/loopback_socket.h"
#include "platform/name_lookup.h"
#include "platform/runtime.h"

namespace zorvik::browser {

inline constexpr std::size_t kProxyHeadLimit = 32768;
// The whole request head must have come this long after the connection was accepted, however
// it trickles in; a connection that is still sending its head then is dropped.
inline constexpr std::chrono::seconds kProxyHeadDeadline{5};
// Connections served at once; one more is closed at once, without being read or given a thread.
inline constexpr std::size_t kProxyConnectionLimit = 64;
inline constexpr std::size_t kTunnelBuffer = 8192;
inline constexpr std::string_view kConnectAnswer = "HTTP/1.1 200 Connection Established\r\n\r\n";

struct ProxyAuthority {
  std::string host;  // brackets of an IPv6 literal removed
  std::uint16_t port = 0;
  bool operator==(const ProxyAuthority&) const = default;
};

// The one public-address table of the web rules (web::is_public_ip): the proxy lets the browser
// reach exactly what its URL rule and the outbound road let through.
bool is_public_proxy_address(const platform::IpAddress& address);

// The host and port of a CONNECT target or an absolute URL's authority; "invalid_args" with the
// proxy's text when it is none.
Result<ProxyAuthority> parse_proxy_authority(std::string_view authority, std::uint16_t default_port);

// A fresh lease, then the lookup (3 s at most, the tests' resolver table included) raced against
// that lease's stop and `stop`; every address of the answer must be public. The first address, or
// "invalid_args" with the proxy's text.
Result<platform::SocketEndpoint> resolve_proxy_destination(std::string_view host, std::uint16_t port,
                                                           std::stop_token stop = {});

// The request line rewritten to origin form, and every header line but Proxy-Connection.
std::string build_forwarded_request_head(std::string_view head, std::string_view method, std::string_view path,
                                         std::string_view version);

// Accepts and serves connections until `stop` is requested, the lease ends or accepting fails;
// then ends every open connection before it returns. A connection is closed unread when the
// kernel does not name this process's user as its peer's owner, or when kProxyConnectionLimit
// connections are being served already. Each served connection has a thread of its own, which
// serves it to its end, or drops it when its head has not come within kProxyHeadDeadline of the
// accept; the proxy's stop cuts every connection at once.
void run_browser_proxy(platform::TcpListener listener, foundation::OutboundLease lease, std::stop_token stop);

// The running proxy, as the browser session holds it.
struct BrowserProxy {
  std::uint16_t port = 0;
  platform::TaskHandle task;        // run_browser_proxy on the blocking pool
  foundation::OutboundLease lease;  // the proxy's own lease; the task holds a copy
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Takes the proxy's lease, binds the listener and starts the proxy's task. Refusals
// ("launch_failed"): the lease refused, the listener not bound, no thread for the task.
Result<BrowserProxy> start_browser_proxy();
// Stops the task, waits until it and every connection have ended, and lets the lease go.
void stop_browser_proxy(BrowserProxy& proxy);

}  // namespace zorvik::browser
