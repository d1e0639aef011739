// A reference MCP server for tests, written from the protocol's published description: the
// streamable HTTP transport over plain HTTP/1.1 on the loopback (one request per connection),
// sessions opened by initialize and ended by DELETE, replies as one JSON value or as an event
// stream, and five tools: echo, get-sum, get-tiny-image (a base64 PNG item),
// get-resource-reference (an embedded resource) and trigger-long-running-operation (progress
// notifications when the request carries a progress token). A test may script the raw bytes
// that answer the next requests after the handshake, and change what the handshake answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/loopback_tls_server.h"

namespace zorvik::test {

// Runs an in-process MCP endpoint whose constructor binds and listens before it starts an
// accepting thread, so a client may connect as soon as the object exists. The accepting thread
// gives each connection a worker, which parses one request, records it, checks it and sends the
// answer. Settings are fixed at construction, while sessions, recorded requests and scripted
// answers are shared between the workers and the test under one mutex. A client has to send
// initialize first, since later requests are matched against the session ids it stored. Stopping
// sets a flag that the loops poll and that wakes sleeping workers, then joins the threads before
// the listening socket is closed.
struct McpServerPlace {
  bool ipv6 = false;  // listen on ::1
  // An IPv6 listener that takes IPv4 connections, as dual-stack servers do: its connections are
  // IPv6 sockets with IPv4-mapped addresses. Bound to the mapped 127.0.0.1, never to every address.
  bool dual_stack = false;
  std::uint16_t port = 0;  // 0: a free port
  std::string path = "/mcp";
  bool event_stream = false;  // answer requests as event streams, not as one JSON value
  std::size_t page_size = 0;  // tools per tools/list page; 0: all in one
  // Above zero: answer as servers that keep connections alive do, whatever the client asks
  // (Connection: keep-alive, every body framed by its Content-Length or as chunks), and close a
  // connection only once it has been idle this long or the client has closed it.
  std::chrono::milliseconds keep_alive{0};
};

// Neither copyable nor movable, because the threads it starts hold its `this` pointer until stop()
// has joined them.
class McpReferenceServer {
 public:
  // Throws std::runtime_error when the socket cannot be made, bound or listened on, for example
  // when a fixed port is already taken.
  explicit McpReferenceServer(McpServerPlace place = {}) : place_(std::move(place)) {
    ::signal(SIGPIPE, SIG_IGN);
    const bool v6 = place_.ipv6 || place_.dual_stack;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    // Lets a fixed port be bound again while connections of an earlier server on it still linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      // Has to be set before bind: a socket limited to IPv6 cannot take the IPv4-mapped address
      // used for dual_stack.
      const int v6only = place_.dual_stack ? 0 : 1;
      ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      if (place_.dual_stack) ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
      addr.sin6_port = htons(place_.port);
      if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
      // With port 0 the kernel picks the port during bind, so the real number has to be read back
      // for port() and url().
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(place_.port);
      if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
    // Started last, once port_ is known and the socket listens; connections made before the first
    // accept wait in the backlog.
    thread_ = std::thread([this] { serve(); });
  }

  ~McpReferenceServer() { stop(); }
  McpReferenceServer(const McpReferenceServer&) = delete;
  McpReferenceServer& operator=(const McpReferenceServer&) = delete;

  // Stops listening and ends every connection; a client then finds nothing on the port.
  void stop() {
    {
      // The lock is held just for the flag. Keeping it during the joins below would deadlock, as
      // the threads take the same mutex to see that they should end.
      std::lock_guard lock(mutex_);
      // A second call, such as the destructor's after a test has called stop() itself, returns
      // here, so the descriptor is not closed twice.
      if (stopping_) return;
      stopping_ = true;
    }
    // Wakes workers that sleep in pause(), so a long operation or a held scripted answer does not
    // delay the joins.
    wake_.notify_all();
    // The accepting thread goes first: once it has ended, workers_ no longer grows and can be
    // walked without a lock. A worker waiting for bytes from a silent client ends when its receive
    // timeout runs out.
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const {
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port. A dual_stack
    // server is reached by its IPv4 address.
    const std::string host = place_.ipv6 ? "[::1]" : "127.0.0.1";
    return "http://" + host + ":" + std::to_string(port_) + place_.path;
  }

  std::vector<RecordedRequest> requests() const {
    // Returns a copy, since workers may append to the list while the caller looks at its result.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t live_sessions() const {
    std::lock_guard lock(mutex_);
    // Sessions form a set, so two handshakes answered with the same fixed id count as one.
    return sessions_.size();
  }

  // The raw bytes that answer the next request after the handshake (each scripted answer once,
  // in order); the connection closes after them, or after `hold` more with nothing sent.
  void script_answer(std::string raw, std::chrono::milliseconds hold = {}) {
    // The bytes are sent as given, so the script must bring its own status line, headers and
    // framing. An answer is used up only by a request with an id that has passed the session and
    // version checks; notifications and refused requests leave the queue as it is.
    std::lock_guard lock(mutex_);
    scripted_.push_back({std::move(raw), hold});
  }
  // What initialize answers: another protocol version, or a session id of the test's choice.
  void answer_protocol_version(std::string version) {
    // An empty string restores the default of echoing the version the client asked for.
    std::lock_guard lock(mutex_);
    protocol_version_ = std::move(version);
  }
  void answer_session_id(std::string id) {
    // An empty string restores random ids. Sessions opened earlier stay valid.
    std::lock_guard lock(mutex_);
    fixed_session_id_ = std::move(id);
  }

  // The tools as the server announces them.
  static Json tool_list() {
    auto object_schema = [](Json properties, Json required) {
      return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    };
    // The order matters: the cursors of tools_page() are indexes into this array.
    return Json::array({
        Json{{"name", "echo"},
             {"description", "Echoes back the input"},
             {"inputSchema",
              object_schema({{"message", {{"type", "string"}, {"description", "Message to echo"}}}}, {"message"})}},
        Json{{"name", "get-sum"},
             {"description", "Returns the sum of two numbers"},
             {"inputSchema", object_schema({{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}, {"a", "b"})}},
        Json{{"name", "get-tiny-image"},
             {"description", "Returns a tiny PNG image"},
             {"inputSchema", object_schema(Json::object(), Json::array())}},
        Json{{"name", "get-resource-reference"},
             {"description", "Returns an embedded resource"},
             {"inputSchema",
              object_schema({{"resourceId", {{"type", "number"}, {"minimum", 1}, {"maximum", 100}}}}, {"resourceId"})}},
        Json{{"name", "trigger-long-running-operation"},
             {"description", "Runs for a while and reports its progress"},
             {"inputSchema", object_schema({{"duration", {{"type", "number"}, {"default", 10}}},
                                            {"steps", {{"type", "number"}, {"default", 5}}}},
                                           Json::array())}},
    });
  }

  // A 1x1 PNG, as get-tiny-image answers it.
  static std::string tiny_png_base64() {
    return "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  }

 private:
  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd pfd{listen_fd_, POLLIN, 0};
      // The short wait lets the loop look at stopping_ about every 20 ms even when no client
      // comes.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The worker owns the descriptor and closes it on each normal way out of handle(). Finished
      // threads stay in workers_ until stop() joins them.
      workers_.emplace_back([this, fd] {
        handle(fd);
        if (place_.keep_alive.count() > 0) hold_idle(fd);
        ::close(fd);
      });
    }
  }

  // Repeats send() because it may take only part of the bytes. False means the peer has gone or
  // the send failed; an empty view succeeds without a call.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<RecordedRequest> read_request(int fd) {
    // The 10 seconds apply to each recv, not to the whole request, and keep a silent client from
    // holding its worker for good.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    // Searches all the data again after each receive, so a blank line split between two receives
    // is still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // The size is tested before appending, so a head without an end is given up soon after 1 MiB
      // (1 << 20 bytes).
      if (n <= 0 || data.size() > (1 << 20)) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "POST /mcp HTTP/1.1" the spaces are at 4 and 9, so the method is the first 4 characters
    // and the target the 4 characters from position 5, "/mcp".
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The head was cut before its final blank line, so its last header has no CRLF: line_end
    // becomes npos there, that line is still parsed, and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Lower-casing here is what lets handle() look up names such as "mcp-session-id" however the
      // client wrote them.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // A value of nothing but spaces becomes empty, as npos makes erase() remove all of it.
      value.erase(0, value.find_first_not_of(' '));
      // A header given twice is kept as the receiver of a list would: joined by ", ".
      if (request.headers.count(name) != 0)
        request.headers[name] += ", " + value;
      else
        request.headers[name] = value;
      // A repeated header is listed once per occurrence here, although the map joins its values.
      request.header_names.push_back(name);
    }
    // The receive that completed the head may already have brought part of the body; the loop
    // below fetches just the rest.
    request.body = data.substr(head_end + 4);
    const std::size_t length = request.has_header("content-length") ? std::stoul(request.header("content-length")) : 0;
    while (request.body.size() < length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A body that breaks off early drops the whole request, so it is neither recorded nor
      // answered.
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  // A head without a length opens a stream: chunked on a kept-alive connection, else one that
  // ends where the connection closes.
  std::string head(int status, std::string_view reason, std::string_view content_type,
                   const std::vector<std::string>& extra, std::optional<std::size_t> length) const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    for (const auto& line : extra) out += line + "\r\n";
    // A length of 0 is not the same as no length: it announces an empty body, whereas nullopt
    // leaves the body open.
    if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (place_.keep_alive.count() == 0) return out + "Connection: close\r\n\r\n";
    if (!length) out += "Transfer-Encoding: chunked\r\n";
    return out + "Connection: keep-alive\r\n\r\n";
  }
  // A piece of a stream opened by head(), and its end.
  std::string piece(std::string_view bytes) const {
    // Without keep-alive the bytes go out unframed. Otherwise they become one chunk with its size
    // in hex: 26 bytes are sent as "1a", CRLF, the bytes, CRLF. Callers must not pass an empty
    // view, because a chunk of size 0 would end the body.
    if (place_.keep_alive.count() == 0) return std::string(bytes);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
  }
  std::string stream_end() const { return place_.keep_alive.count() == 0 ? std::string() : "0\r\n\r\n"; }

  // Keeps a served connection open until the client closes it or it has been idle too long.
  void hold_idle(int fd) {
    // The deadline is set once on entry, after the answer has been sent.
    const auto until = std::chrono::steady_clock::now() + place_.keep_alive;
    char buffer[256];
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      // Bytes that arrive are read and dropped. A result of 0 means the client closed; a negative
      // one means the connection failed.
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  std::string json_answer(int status, const Json& body, const std::vector<std::string>& extra = {}) const {
    // Serialised first, because Content-Length must be the byte count of exactly this text.
    const std::string text = body.dump();
    return head(status, status == 200 ? "OK" : "Error", "application/json", extra, text.size()) + text;
  }

  static Json rpc_error(const Json& id, int code, std::string message) {
    // Callers pass a null id when the request is refused before its own id has been read or
    // accepted.
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  }

  // The single data line relies on dump() giving text without line breaks; the blank line ends the
  // event.
  static std::string event(const Json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

  // Sleeps up to `duration`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Waiting with the predicate also covers a stop that came before the wait began: it then
    // returns false at once. The mutex is released while sleeping, so other workers go on.
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  // Checks run from the outside in: path, HTTP method, Accept, JSON, session, protocol version.
  // The first that fails decides the answer, so a request with both a wrong path and a bad session
  // gets 404.
  void handle(int fd) {
    auto request = read_request(fd);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any check or answer, so refused requests appear in requests() too, and a
      // client that has its reply can count on its request being listed.
      requests_.push_back(*request);
    }
    const std::string accept = request->header("accept");
    if (request->target != place_.path) {
      send_all(fd, json_answer(404, rpc_error(nullptr, -32000, "Not found")));
      return;
    }
    if (request->method == "DELETE") {
      std::lock_guard lock(mutex_);
      // Erasing tells at once whether the session existed, so a second DELETE for the same id gets
      // 404.
      const bool known = sessions_.erase(request->header("mcp-session-id")) != 0;
      send_all(fd, head(known ? 200 : 404, known ? "OK" : "Not Found", "", {}, 0));
      return;
    }
    if (request->method != "POST") {
      send_all(fd, head(405, "Method Not Allowed", "", {"Allow: POST, DELETE"}, 0));
      return;
    }
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos) {
      send_all(fd, json_answer(406, rpc_error(nullptr, -32000,
                                              "Not Acceptable: Client must accept both application/json and "
                                              "text/event-stream")));
      return;
    }
    auto message = parse_json_strict(request->body);
    // A JSON array is refused here as well, so batches of messages are not taken.
    if (!message || !message->is_object() || !message->contains("method")) {
      send_all(fd, json_answer(400, rpc_error(nullptr, -32700, "Parse error")));
      return;
    }
    const std::string method = (*message)["method"].get<std::string>();
    const Json id = message->contains("id") ? (*message)["id"] : Json(nullptr);
    // Comes before the session check because this is the request that creates the session.
    if (method == "initialize") {
      initialize(fd, *message, id);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (sessions_.count(request->header("mcp-session-id")) == 0) {
        send_all(fd, json_answer(400, rpc_error(nullptr, -32000, "Bad Request: No valid session ID provided")));
        return;
      }
      // A missing header reads as an empty string and is refused. The accepted versions do not
      // follow answer_protocol_version(), so a client that adopts a different scripted version
      // gets 400 here.
      const std::string version = request->header("mcp-protocol-version");
      if (version != "2025-06-18" && version != "2025-03-26") {
        send_all(fd, json_answer(400, rpc_error(nullptr, -32000, "Bad Request: Unsupported protocol version")));
        return;
      }
    }
    std::optional<Scripted> scripted;
    // Answered before the queue is looked at, so the notification a client sends after the
    // handshake does not use up a scripted answer. A notification's method is not examined.
    if (!message->contains("id")) {  // a notification
      send_all(fd, head(202, "Accepted", "", {}, 0));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Taken and removed under one lock, so two requests arriving together get different answers.
      // The sending happens after the lock is released.
      if (!scripted_.empty()) {
        scripted = std::move(scripted_.front());
        scripted_.pop_front();
      }
    }
    if (scripted) {
      send_all(fd, scripted->raw);
      // The wait ends early when the server stops.
      if (scripted->hold.count() > 0) pause(scripted->hold);
      return;
    }
    const Json params = message->value("params", Json::object());
    if (method == "tools/list") {
      answer(fd, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", tools_page(params)}});
      return;
    }
    if (method == "tools/call") {
      call_tool(fd, params, id);
      return;
    }
    answer(fd, rpc_error(id, -32601, "Method not found"));
  }

  void initialize(int fd, const Json& message, const Json& id) {
    const Json params = message.value("params", Json::object());
    std::string version;
    std::string session;
    {
      std::lock_guard lock(mutex_);
      // Without a scripted version the client's own proposal is echoed, and "2025-06-18" stands in
      // when it sent none.
      version =
          protocol_version_.empty() ? params.value("protocolVersion", std::string("2025-06-18")) : protocol_version_;
      session = fixed_session_id_.empty() ? random_hex(16) : fixed_session_id_;
      // Stored before the answer leaves, so the client's next request cannot overtake its own
      // session.
      sessions_.insert(session);
    }
    const Json result{{"protocolVersion", version},
                      {"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"serverInfo", {{"name", "reference-server"}, {"version", "1.0.0"}}}};
    answer(fd, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}, {"Mcp-Session-Id: " + session});
  }

  // JSON-RPC errors sent this way travel with HTTP status 200; only the checks in handle() use
  // other codes.
  void answer(int fd, const Json& reply, const std::vector<std::string>& extra = {}) {
    if (!place_.event_stream) {
      send_all(fd, json_answer(200, reply, extra));
      return;
    }
    // Head, event and end go out in one write; passing no length is what makes head() open a
    // stream.
    send_all(fd, head(200, "OK", "text/event-stream", extra, std::nullopt) + piece(event(reply)) + stream_end());
  }

  Json tools_page(const Json& params) const {
    const Json all = tool_list();
    if (place_.page_size == 0) return Json{{"tools", all}};
    std::size_t from = 0;
    // The cursor is the decimal index of the first tool wanted. With page_size 2 and five tools,
    // the pages start at 0, 2 and 4.
    if (params.contains("cursor")) from = std::stoul(params["cursor"].get<std::string>());
    Json page = Json::array();
    for (std::size_t i = from; i < all.size() && i < from + place_.page_size; ++i) page.push_back(all[i]);
    Json result{{"tools", page}};
    // The last page carries no nextCursor, which tells the client to stop: from 4 with page_size
    // 2, 6 is not below 5. A cursor past the end gives an empty page, also without one.
    if (from + place_.page_size < all.size()) result["nextCursor"] = std::to_string(from + place_.page_size);
    return result;
  }

  static Json text_content(std::string text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
  }

  void call_tool(int fd, const Json& params, const Json& id) {
    // A missing name becomes an empty string, matches no tool and ends in the "Unknown tool"
    // error.
    const std::string name = params.value("name", std::string());
    const Json arguments = params.value("arguments", Json::object());
    auto result = [&](Json value) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; };
    if (name == "echo") {
      answer(fd, result(text_content("Echo: " + arguments.value("message", std::string()))));
    } else if (name == "get-sum") {
      // Both are read as doubles, and a missing operand counts as 0.
      const double a = arguments.value("a", 0.0), b = arguments.value("b", 0.0);
      answer(fd, result(text_content("The sum of " + Json(a).dump() + " and " + Json(b).dump() + " is " +
                                     Json(a + b).dump() + ".")));
    } else if (name == "get-tiny-image") {
      answer(fd,
             result(Json{
                 {"content",
                  Json::array({Json{{"type", "text"}, {"text", "This is a tiny image:"}},
                               Json{{"type", "image"}, {"data", tiny_png_base64()}, {"mimeType", "image/png"}}})}}));
    } else if (name == "get-resource-reference") {
      const int n = arguments.value("resourceId", 1);
      const std::string uri = "test://static/resource/" + std::to_string(n);
      answer(fd, result(Json{{"content", Json::array({Json{{"type", "resource"},
                                                           {"resource",
                                                            {{"uri", uri},
                                                             {"mimeType", "text/plain"},
                                                             {"text", "Resource " + std::to_string(n) +
                                                                          ": This is a plaintext resource"}}}}})}}));
    } else if (name == "trigger-long-running-operation") {
      long_running(fd, params, arguments, id);
    } else {
      answer(fd, rpc_error(id, -32602, "Unknown tool: " + name));
    }
  }

  void long_running(int fd, const Json& params, const Json& arguments, const Json& id) {
    const double duration = arguments.value("duration", 10.0);
    // At least one step, since the count divides the duration below.
    const int steps = std::max(1, arguments.value("steps", 5));
    // Fractions of a millisecond are cut off: 10 seconds in 5 steps gives 2000 ms each, 1 second
    // in 3 steps gives 333 ms each.
    const auto step = std::chrono::milliseconds(static_cast<long>(duration * 1000 / steps));
    // The token is kept as the JSON value it came as and returned unchanged, so the client can
    // match it to its request.
    const Json token = params.contains("_meta") ? params["_meta"].value("progressToken", Json(nullptr)) : Json(nullptr);
    // With a progress token the answer is a stream: progress notifications, then the result.
    const bool stream = !token.is_null();
    // Sent before the first pause, so the client sees the stream open at once rather than after a
    // whole step.
    if (stream && !send_all(fd, head(200, "OK", "text/event-stream", {}, std::nullopt))) return;
    for (int i = 1; i <= steps; ++i) {
      // When the server stops, the operation ends without a result, and an open stream is left
      // without its end.
      if (!pause(step)) return;
      if (stream) {
        const Json note{{"jsonrpc", "2.0"},
                        {"method", "notifications/progress"},
                        {"params", {{"progress", i}, {"total", steps}, {"progressToken", token}}}};
        // A failed send means the client has gone, so the remaining steps are skipped.
        if (!send_all(fd, piece(event(note)))) return;
      }
    }
    const Json reply{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result", text_content("Long running operation completed. Duration: " + Json(duration).dump() +
                                             " seconds, Steps: " + std::to_string(steps) + ".")}};
    // A progress token forces a stream whatever event_stream says; without one, answer() picks the
    // form by that setting.
    if (stream)
      send_all(fd, piece(event(reply)) + stream_end());
    else
      answer(fd, reply);
  }

  McpServerPlace place_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Guards stopping_, requests_, sessions_, scripted_ and the two handshake overrides. place_,
  // port_ and listen_fd_ are set before the threads start and are read without it.
  mutable std::mutex mutex_;
  // Signals a change of stopping_ and is waited on in pause() together with mutex_.
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::set<std::string> sessions_;
  struct Scripted {
    std::string raw;
    std::chrono::milliseconds hold{};
  };
  // First in, first out: script_answer() adds at the back and handle() takes from the front.
  std::deque<Scripted> scripted_;
  std::string protocol_version_;
  std::string fixed_session_id_;
  std::vector<std::thread> workers_;  // touched by the serving thread, then by stop() once it has ended
  std::thread thread_;
};

}  // namespace zorvik::test
