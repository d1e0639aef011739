// The MCP client's wire: JSON-RPC 2.0 requests to one registered server over either transport
// ("http": the pinned HTTPS road to a public host; "loopback_http": our own small HTTP/1.1 client
// to a device-signed loopback server), each call in a session of its own that opens with the
// protocol's initialize handshake and ends with the session's DELETE. Replies may come as one
// JSON value or as an event stream. Also the credential header of an entry and the tool listing
// that follows the server's pages. The listings and the assistant's MCP tools call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/outbound_lease.h"
#include "core/mcp/registry.h"
#include "core/web/outbound_request.h"

namespace zorvik::mcp {

// The protocol versions this client speaks; it asks for the first.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpProtocolVersionOlder = "2025-03-26";
inline constexpr std::string_view kMcpClientName = "zorvik-studio";
// Only credentials under this prefix may be named by a "keychain:" reference: any other stored
// secret (the account's own bearer among them) must never leave for a server's host.
inline constexpr std::string_view kMcpCredentialPrefix = "zorvik/mcp/";

// Bounds of the loopback client.
inline constexpr std::size_t kLoopbackReadSize = 16'384;
inline constexpr std::size_t kLoopbackRawBound = 8'454'144;
inline constexpr std::size_t kLoopbackBodyBound = 8'388'608;
inline constexpr std::size_t kMaxSessionIdBytes = 256;
// The most `tools/list` pages one listing follows.
inline constexpr std::size_t kMaxToolPages = 16;

// The next request id of the process (1, 2, ...), shared by every call and both transports.
std::uint64_t next_mcp_request_id();

// The credential header of the entry, none without `auth`; "auth_resolution_failed" otherwise.
Result<std::optional<std::pair<std::string, std::string>>> resolve_mcp_auth_value(const McpServer& server);

// A loopback response: its status, the headers the client reads, and the body (de-chunked, and
// within its Content-Length).
struct LoopbackResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;
  std::string body;
};
// A whole response as the server sent it before closing; "transport_failed" with the framing's
// messages. The client reads each response the same way as it arrives, and stops at the end its
// framing gives, whether or not the server closes the connection.
Result<LoopbackResponse> parse_loopback_response(std::string_view raw);

// The reply to request `id` in a response body: one JSON value, or (for "text/event-stream")
// the first event whose message has that id and a "result" or an "error"; notifications and
// other ids are skipped.
Result<Json> read_mcp_reply(const std::optional<std::string>& content_type, std::string_view body, std::uint64_t id);

// One session with one server: the initialize handshake is done when it opens, and `close`
// ends it with a DELETE when the server gave a session id (never once the stop has engaged).
class McpSession {
 public:
  // Checks the entry's transport and rules (binding, URL, credential), then the handshake.
  static Result<McpSession> open(const McpServer& server, foundation::OutboundLease& lease);
  McpSession(McpSession&&) noexcept;
  McpSession& operator=(McpSession&&) noexcept;
  ~McpSession();

  // One request; the reply's JSON-RPC message (a JSON-RPC "error" in it is no failure here).
  Result<Json> request(std::string_view method, const Json& params);
  void close();

  const std::string& protocol_version() const { return protocol_version_; }
  // The size in bytes of the last reply's body as it arrived.
  std::size_t last_reply_bytes() const { return last_reply_bytes_; }

  struct Wire;  // the transport's own state

 private:
  McpSession() = default;
  foundation::OutboundLease* lease_ = nullptr;
  std::unique_ptr<Wire> wire_;
  std::string protocol_version_;
  std::optional<std::string> session_id_;
  std::size_t last_reply_bytes_ = 0;
};

// One request to a server in a session of its own: handshake, the request, the session's end.
// Blocking; the emergency stop ends it at once ("halted").
Result<Json> call_loopback_mcp_http(const McpServer& server, std::string_view method, const Json& params);

// The server's whole tool list in one session: every page of `tools/list` (at most
// kMaxToolPages, whose bodies together stay within kLoopbackBodyBound), their "tools" arrays
// joined in order. A page without such an array adds nothing.
Result<Json> list_mcp_tools_paged(const McpServer& server, foundation::OutboundLease& lease);

}  // namespace zorvik::mcp

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::mcp::test_seams {
// The loopback client's connect, write and read limits (30 s each in the program); none restores them.
void set_loopback_limits(std::optional<std::chrono::milliseconds> limit);
}  // namespace zorvik::mcp::test_seams
#endif
