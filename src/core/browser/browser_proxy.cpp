/*
 * Runs a forwarding proxy on loopback that lets a browser reach public addresses only.
 * start_browser_proxy takes a lease, binds the listener and hands both to a task that accepts
 * connections until its stop or the lease's end. Each admitted connection gets a task that reads
 * the request head, parses the target, resolves and checks it, connects, and then copies bytes
 * both ways. ConnectionSockets is the state the two copying threads share with the stop: cutting
 * it wakes whichever of them is blocked. Failures travel up as texts and end in the connection's
 * task, where the sockets close without an error answer.
 */
#include "core/browser/browser_proxy.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/web/outbound_preflight.h"
#include "core/web/public_address.h"
#include "platform/socket_owner.h"

namespace zorvik::browser {

namespace {

// A connection's failure: a text that goes no further than the proxy, which drops it.
using ProxyResult = std::expected<void, std::string>;

// How long one wait for a connection lasts before the proxy looks at its stop and lease again.
constexpr std::chrono::milliseconds kAcceptPoll{50};

// One plus sign is taken off before the digits are checked, so "+80" passes while "+" and "++80"
// do not.
bool is_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!is_port_text(text)) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  for (const char c : text) {
    // The range check after each digit keeps the value at 65535 or less before the next
    // multiplication, so it peaks at 655359 and cannot overflow however long the text is. "65536"
    // goes 6, 65, 655, 6553, 65536 and is refused at the last digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// True for an empty text as well; parse_proxy_authority counts on that to send "example.org:" to
// the port check, which refuses it.
bool all_digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string error_text(std::error_code error) { return error.message(); }

// The two sockets of one proxied connection and the cut that ends both when the proxy stops.
class ConnectionSockets {
 public:
  explicit ConnectionSockets(platform::Socket browser) : browser_(std::move(browser)) {}

  // These references are handed out without the lock, because the copying threads block in reads
  // on them; holding the lock there would keep cut() waiting for the very read it has to end.
  platform::Socket& browser() { return browser_; }
  platform::Socket& destination() { return destination_; }

  void set_destination(platform::Socket destination) {
    std::lock_guard lock(mutex_);
    destination_ = std::move(destination);
    // The stop may come while the destination is still being connected, when cut() has only an
    // unconnected socket to shut down. The flag remembers it, so a socket arriving late is shut
    // down at once instead of starting a tunnel nobody would end.
    if (cut_) destination_.shutdown_both();
  }
  // Shuts the sockets down rather than closing them: other threads may be blocked on them, and a
  // shutdown wakes those threads while the socket objects stay valid until the connection's owner
  // destroys them.
  void cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    browser_.shutdown_both();
    destination_.shutdown_both();
  }

 private:
  // Guards cut_ and the replacement of destination_, so a cut falls either before or after the new
  // socket is stored, never in between.
  std::mutex mutex_;
  bool cut_ = false;
  platform::Socket browser_;
  platform::Socket destination_;
};

// Copies `from` to `to` until `from` ends (then `to`'s sending half is shut down) or fails.
std::expected<void, std::error_code> copy_stream(platform::Socket& from, platform::Socket& to) {
  std::array<char, kTunnelBuffer> buffer;
  for (;;) {
    auto n = ZORVIK_TRY(from.read_some(buffer));
    if (n == 0) {
      // Only the sending half ends here. A browser that has finished sending its request can still
      // receive the rest of the answer through the other direction.
      to.shutdown_write();
      return {};
    }
    if (auto error = to.write_all(std::string_view(buffer.data(), n))) return std::unexpected(error);
  }
}

// Both directions at once, one on a task of its own; the first failure ends the other direction.
std::expected<void, std::string> tunnel(ConnectionSockets& sockets) {
  std::mutex mutex;
  std::optional<std::string> first_error;
  auto direction = [&](platform::Socket& from, platform::Socket& to) {
    auto copied = copy_stream(from, to);
    if (copied) return;
    {
      std::lock_guard lock(mutex);
      // A cut can make the other direction fail too; keeping the first text reports the cause and
      // not that consequence.
      if (!first_error) first_error = error_text(copied.error());
    }
    sockets.cut();
  };
  platform::TaskHandle upstream = platform::spawn_blocking(
      "browser-proxy-up", [&](std::stop_token) { direction(sockets.browser(), sockets.destination()); });
  if (!upstream.valid()) return std::unexpected(std::string("no thread is available for the tunnel"));
  direction(sockets.destination(), sockets.browser());
  // The task works on this frame's lambda, mutex and error through references, so the function
  // must not return before it has ended. The join cannot hang on a direction that failed, since
  // the failure cut both sockets.
  upstream.join();
  std::lock_guard lock(mutex);
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// Connects to the address that was checked, not to the name again; a second lookup could give
// another address that nobody has judged.
std::expected<void, std::string> connect_destination(ConnectionSockets& sockets, std::string_view host,
                                                     std::uint16_t port, std::stop_token stop) {
  auto destination = resolve_proxy_destination(host, port, stop);
  if (!destination) return std::unexpected(std::move(destination.error().message));
  auto connected = platform::connect_endpoint(*destination, stop);
  if (!connected) return std::unexpected("connect public destination: " + error_text(connected.error()));
  sockets.set_destination(std::move(*connected));
  return {};
}

// The head up to and with its closing empty line, read one byte at a time so that nothing after
// it is taken from the browser's stream. All of it must have come by `deadline`.
std::expected<std::string, std::string> read_request_head(platform::Socket& browser,
                                                          std::chrono::steady_clock::time_point deadline) {
  std::string head;
  for (;;) {
    // Looked at before each read, so a head of exactly 32768 bytes that closes with its empty line
    // is still returned; only one that is unfinished at that size is refused.
    if (head.size() >= kProxyHeadLimit) return std::unexpected(std::string("browser proxy header exceeded 32 KiB"));
    char byte = 0;
    // The deadline is a fixed point in time handed to each read, so a byte arriving does not
    // extend it.
    auto n = browser.read_some_until(std::span<char>(&byte, 1), deadline);
    if (!n && n.error() == std::errc::timed_out)
      return std::unexpected(std::string("browser proxy header did not arrive in time"));
    if (!n) return std::unexpected("read browser proxy header: " + error_text(n.error()));
    if (*n == 0) return std::unexpected(std::string("browser proxy connection closed before headers"));
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) return head;
  }
}

// The lines of the head, each without its line end (a line feed and a carriage return before it).
std::vector<std::string_view> head_lines(std::string_view head) {
  // The views point into `head`, which must outlive them. "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
  // gives three lines, the last one empty; text after the last line feed is left out.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

ProxyResult serve_connect(ConnectionSockets& sockets, std::string_view target, std::stop_token stop) {
  auto authority = parse_proxy_authority(target, 443);
  if (!authority) return std::unexpected(std::move(authority.error().message));
  ZORVIK_TRY(connect_destination(sockets, authority->host, authority->port, stop));
  // The answer is written only once the destination is connected, because the browser starts
  // sending its tunnelled bytes on the strength of it.
  if (auto error = sockets.browser().write_all(kConnectAnswer))
    return std::unexpected("write CONNECT response: " + error_text(error));
  if (auto tunnelled = tunnel(sockets); !tunnelled)
    return std::unexpected("tunnel browser connection: " + tunnelled.error());
  return {};
}

ProxyResult serve_absolute_http(ConnectionSockets& sockets, std::string_view head, std::string_view method,
                                std::string_view target, std::string_view version, std::stop_token stop) {
  constexpr std::string_view kScheme = "http://";
  if (!target.starts_with(kScheme))
    return std::unexpected(std::string("proxy accepts CONNECT or absolute http:// targets"));
  const std::string_view rest = target.substr(kScheme.size());
  const std::size_t split = rest.find_first_of("/?#");
  const std::string_view authority_text = rest.substr(0, split);
  std::string path = "/";
  if (split != std::string_view::npos) {
    path = rest[split] == '/' ? std::string(rest.substr(split)) : "/" + std::string(rest.substr(split));
  }
  auto authority = parse_proxy_authority(authority_text, 80);
  if (!authority) return std::unexpected(std::move(authority.error().message));
  ZORVIK_TRY(connect_destination(sockets, authority->host, authority->port, stop));
  // Only the head is sent here. A request body is still unread in the browser's stream, as the
  // head reader stops at the empty line, and reaches the destination through the tunnel.
  if (auto error = sockets.destination().write_all(build_forwarded_request_head(head, method, path, version)))
    return std::unexpected("forward browser header: " + error_text(error));
  if (auto tunnelled = tunnel(sockets); !tunnelled)
    return std::unexpected("proxy browser connection: " + tunnelled.error());
  return {};
}

// Serves one accepted browser connection to its end, its head read by `head_deadline`; `stop`
// cuts it at once.
ProxyResult serve_browser_connection(platform::Socket browser, std::chrono::steady_clock::time_point head_deadline,
                                     std::stop_token stop) {
  ConnectionSockets sockets(std::move(browser));
  // Declared after the sockets so that it is destroyed first; its destructor waits for a callback
  // running on another thread, which therefore never touches destroyed sockets. If the stop was
  // requested already, the callback runs right here and the reads that follow find the socket shut
  // down.
  std::stop_callback cut(stop, [&sockets] { sockets.cut(); });
  const std::string halted = "browser proxy stopped by global halt";
  if (foundation::is_input_halted()) return std::unexpected(halted);
  auto head = ZORVIK_TRY(read_request_head(sockets.browser(), head_deadline));
  // Asked again because reading the head can take seconds, and a halt in that time must keep the
  // request from going out.
  if (foundation::is_input_halted()) return std::unexpected(halted);
  if (!unicode::is_valid_utf8(head)) return std::unexpected(std::string("proxy request header was not UTF-8"));
  const auto lines = head_lines(head);
  if (lines.empty()) return std::unexpected(std::string("proxy request had no request line"));
  const auto words = unicode::split_white_space(lines.front());
  const std::string_view method = words.empty() ? std::string_view() : words[0];
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  const std::string_view version = words.size() > 2 ? words[2] : std::string_view("HTTP/1.1");
  if (unicode::ascii_lower(method) == "connect") return serve_connect(sockets, target, stop);
  return serve_absolute_http(sockets, head, method, target, version, stop);
}

// The proxy serves its own user only: the kernel names the owner of the connecting socket, and
// a connection whose owner it cannot name is refused as well.
bool from_own_user(const platform::Socket& connection) {
  auto owner = platform::loopback_peer_owner(connection);
  return owner && *owner == platform::effective_user_id();
}

}  // namespace

bool is_public_proxy_address(const platform::IpAddress& address) { return web::is_public_ip(address); }

Result<ProxyAuthority> parse_proxy_authority(std::string_view authority, std::uint16_t default_port) {
  const Error invalid_port = tool_error_invalid_args("invalid proxy destination port");
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail(tool_error_invalid_args("invalid proxy destination authority"));
  // Brackets are handled first because an IPv6 literal has colons of its own, which the search for
  // the last colon below would take for the port's. "[2001:db8::1]:8080" gives the host
  // "2001:db8::1" and port 8080; without a colon after the bracket the default port stays.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(tool_error_invalid_args("invalid bracketed IPv6 authority"));
    ProxyAuthority out{std::string(authority.substr(1, close - 1)), default_port};
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) {
      const auto port = port_number(after.substr(1));
      if (!port) return fail(invalid_port);
      out.port = *port;
    }
    return out;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || !all_digits(authority.substr(colon + 1)))
    return ProxyAuthority{std::string(authority), default_port};
  // With a default of 443, "example.org" has already returned with 443. "example.org:8080" gets
  // 8080 here, while "example.org:" and "example.org:99999" are refused.
  const auto port = port_number(authority.substr(colon + 1));
  if (!port) return fail(invalid_port);
  if (colon == 0) return fail(tool_error_invalid_args("proxy destination host is empty"));
  return ProxyAuthority{std::string(authority.substr(0, colon)), *port};
}

Result<platform::SocketEndpoint> resolve_proxy_destination(std::string_view host, std::uint16_t port,
                                                           std::stop_token stop) {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(tool_error_invalid_args("destination resolution blocked by global cancellation"));
  std::optional<Result<web::ResolvedAddresses>> answer;
  const auto end = foundation::run_lease_raced(*lease, std::nullopt, std::move(stop), [&](std::stop_token raced) {
    answer.emplace(web::resolve_with_timeout(host, port, raced));
  });
  if (end.unwatched) return fail(tool_error_invalid_args("destination resolution could not watch the global halt"));
  // How the race ended is judged before the answer, so that a lookup cut short by the halt is
  // reported as cancelled and not as a name that could not be resolved.
  if (end.lease_ended)
    return fail(tool_error_invalid_args("destination resolution cancelled by global halt or approval"));
  if (!*answer) {
    if (answer->error().code == web::kDnsTimeout)
      return fail(tool_error_invalid_args("destination resolution timed out"));
    return fail(tool_error_invalid_args("destination could not be resolved"));
  }
  const auto& addresses = (*answer)->addresses;
  bool public_only = !addresses.empty();
  for (const auto& address : addresses)
    if (!(*answer)->admitted && !is_public_proxy_address(address.ip)) public_only = false;
  if (!public_only)
    return fail(tool_error_invalid_args(
        "destination resolves to localhost, private, link-local, multicast, or metadata space"));
  return platform::SocketEndpoint{addresses.front().ip, port};
}

std::string build_forwarded_request_head(std::string_view head, std::string_view method, std::string_view path,
                                         std::string_view version) {
  std::string out;
  out.reserve(head.size());
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  const auto lines = head_lines(head);
  // Starts at 1 to leave out the old request line, already replaced above, and stops at the empty
  // line, which is added again after the loop. Names are compared in lower case because header
  // names are case-insensitive; the lines kept go out as they were written.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    if (unicode::ascii_lower(lines[i]).starts_with("proxy-connection:")) continue;
    out.append(lines[i]).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

void run_browser_proxy(platform::TcpListener listener, foundation::OutboundLease lease, std::stop_token stop) {
  std::vector<platform::TaskHandle> connections;
  while (!stop.stop_requested() && !foundation::outbound_lease_stop(lease.epoch())) {
    auto accepted = listener.accept(kAcceptPoll);
    if (!accepted) break;  // the listener failed: the proxy stops quietly
    // Done on every pass, idle ones included, and before the limit is checked, so that finished
    // connections do not count against it.
    std::erase_if(connections, [](const platform::TaskHandle& task) { return task.done(); });
    // No connection came within this wait; the loop goes back to look at the stop and the lease.
    if (!*accepted) continue;
    // The head's time runs from the accept, not from when a thread takes the connection up.
    const auto head_deadline = std::chrono::steady_clock::now() + kProxyHeadDeadline;
    platform::Socket connection = std::move(**accepted);
    // Either refusal closes the connection here, unread and without a thread.
    if (!from_own_user(connection)) continue;
    if (connections.size() >= kProxyConnectionLimit) continue;
    auto socket = std::make_shared<platform::Socket>(std::move(connection));
    auto task =
        platform::spawn_blocking("browser-proxy-conn", [socket, head_deadline](std::stop_token connection_stop) {
          (void)serve_browser_connection(std::move(*socket), head_deadline, connection_stop);
        });
    // Without a thread the handle is not kept, and the connection is dropped while the proxy goes
    // on accepting.
    if (task.valid()) connections.push_back(std::move(task));
  }
  // All are told to stop before the first is waited for, so they wind down together. The request
  // fires each connection's stop callback, which cuts its sockets and frees threads blocked in a
  // copy.
  for (auto& task : connections) task.request_stop();
  for (auto& task : connections) task.join();
  listener.close();
}

Result<BrowserProxy> start_browser_proxy() {
  auto lease = foundation::begin_outbound_lease();
  if (!lease)
    return fail(tool_error_new("launch_failed", "browser proxy cannot start while global halt or approval is active"));
  auto listener = platform::TcpListener::bind_loopback(128);
  if (!listener) return fail(tool_error_new("launch_failed", "bind browser proxy: " + listener.error().message()));
  // The port is read before the listener is moved into the task's holder on the next line.
  BrowserProxy proxy{listener->port(), {}, *lease};
  auto held = std::make_shared<platform::TcpListener>(std::move(*listener));
  proxy.task = platform::spawn_blocking("browser-proxy", [held, task_lease = *lease](std::stop_token stop) {
    run_browser_proxy(std::move(*held), task_lease, stop);
  });
  if (!proxy.task.valid())
    return fail(tool_error_new("launch_failed", "start browser proxy: no thread is available for it"));
  return proxy;
}

// Returns only after the accept loop and its connections have ended, so it must not be called from
// the proxy's own tasks, which would wait for themselves. A release of the stored session comes
// here with the slot's lock held, and whoever needs the slot waits for this join too.
void stop_browser_proxy(BrowserProxy& proxy) {
  proxy.task.request_stop();
  proxy.task.join();
}

}  // namespace zorvik::browser
