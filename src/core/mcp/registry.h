// The MCP server registry `mcp-servers.json` in the data folder: its records, where it lives and
// how it is seeded, its strict reader and its writers, and the record a server's `tools/list`
// answer is read into. Registration, the loopback bindings, the transport and the listings all
// read and change the file through these operations alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::mcp {

inline constexpr std::string_view kRegistryFileName = "mcp-servers.json";

// The codes of this area's errors that other areas may branch on.
namespace mcp_code {
inline constexpr std::string_view unknown_server = "unknown_server";
inline constexpr std::string_view transport_failed = "transport_failed";
inline constexpr std::string_view auth_resolution_failed = "auth_resolution_failed";
}  // namespace mcp_code

inline constexpr std::string_view kTransportHttp = "http";
inline constexpr std::string_view kTransportLoopbackHttp = "loopback_http";

// A server's credential: where its value comes from, never the value itself unless the owner
// wrote a "literal:" reference into the file.
struct McpAuth {
  std::string kind;       // "bearer" or "header"; anything else is refused at use
  std::string value_ref;  // "literal:...", "env:NAME" or "keychain:TARGET"
  std::optional<std::string> header_name;
  bool operator==(const McpAuth&) const = default;
};

// The owner's device-signed approval of one loopback server (see loopback.h).
struct McpLoopbackBinding {
  std::uint64_t registeredAtMs = 0;
  std::string ip;  // plain text form, IPv6 without brackets
  std::uint16_t port = 0;
  std::string configSha256;
  std::optional<std::string> listenerExecutableSha256;  // never set by this program
  std::string signature;                                // unpadded base64url, 86 characters
  bool operator==(const McpLoopbackBinding&) const = default;
};

struct McpServer {
  std::string name;
  std::string transport;
  std::string url;
  std::optional<McpAuth> auth;
  std::optional<std::string> description;
  std::optional<std::map<std::string, std::string>> headers;  // ordered by name, byte order
  std::optional<McpLoopbackBinding> loopback;
  bool operator==(const McpServer&) const = default;
};

// One tool of a `tools/list` answer.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> input_schema;  // a copy of "inputSchema", whatever its type, null included
};

// The path of the registry file. Creates the data folder (owner-only, with missing parents) and
// seeds the file with its template when it is missing; a seed that cannot be written is
// ignored (the next read reports it). {"config_failed", "neither HOME nor USERPROFILE set"} or
// {"config_failed", "mkdir state dir: ..."}.
Result<std::filesystem::path> mcp_registry_path();
// The same, telling too whether this call wrote the template: a file just seeded holds no
// servers, which its reader need not read back to know.
struct McpRegistryPlace {
  std::filesystem::path path;
  bool seeded = false;
};
Result<McpRegistryPlace> mcp_registry_place();

// The servers in file order. "config_failed" with "read <path>: ..." or
// "parse mcp-servers.json: ..."; one bad entry makes the whole file unreadable.
Result<std::vector<McpServer>> load_mcp_registry(const std::filesystem::path& path);
// The servers of a registry text, as load_mcp_registry reads them.
Result<std::vector<McpServer>> parse_mcp_registry(std::string_view text);

// The whole file rewritten from the list, replaced whole through the state-file helper (never
// truncated in place), owner-only. "config_failed" with "write <path>: ...".
Result<void> write_mcp_registry(const std::filesystem::path& path, const std::vector<McpServer>& servers);
// The bytes write_mcp_registry writes: keys in byte order, two-space indent, no final newline.
std::string mcp_registry_text(const std::vector<McpServer>& servers);

// Every read-change-write of the registry in this process runs inside this lock, so that two
// changers never lose each other's change. Plain reads need not take it: the file is replaced
// whole, never seen half written.
Result<void> with_mcp_registry_locked(const std::function<Result<void>()>& change);

// One entry in declaration order: compact (no white space) and indented by two spaces.
OrderedJson mcp_server_to_json(const McpServer& server);
std::string serialize_mcp_server(const McpServer& server);
std::string serialize_mcp_server_pretty(const McpServer& server);

// {"unknown_server", "no server named <name> in mcp-servers.json — run --cli-mcp-list to see
// what's configured"}.
Error no_such_mcp_server_error(std::string_view name);
// The first entry named exactly `name` (byte for byte, case-sensitive), or that error.
Result<McpServer> find_mcp_server(const std::vector<McpServer>& servers, std::string_view name);

// A walk over the elements of a `tools` array: each call gives the next usable descriptor
// (an object whose "name" is a text), skipping the rest, or none at the end.
class McpToolCursor {
 public:
  explicit McpToolCursor(const Json& tools) : tools_(tools) {}
  std::optional<McpToolDescriptor> next();

 private:
  const Json& tools_;
  std::size_t at_ = 0;
};
std::optional<McpToolDescriptor> parse_mcp_tool_descriptor(McpToolCursor& cursor);
// The descriptor as listings print it: name, description (or null), input_schema (or null).
OrderedJson mcp_tool_descriptor_to_json(const McpToolDescriptor& tool);

}  // namespace zorvik::mcp
