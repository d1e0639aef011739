// Loopback MCP servers: an MCP server on this machine is reached over plain HTTP to a numeric
// loopback address, and only once the owner's device key has signed its entry. The URL rules,
// the configuration digest, the signed payload, the binding's creation and its verification
// before every use, the migration of older plain-http entries, and the registration command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/mcp/registry.h"
#include "platform/name_lookup.h"

namespace zorvik::mcp {

// The domain separation of the digest and of the signed payload: the first 32 bytes of both.
// It never changes: every stored binding would then fail verification.
inline constexpr std::string_view kLoopbackBindingLabel = "zorvik-studio/mcp-loopback/v0001";
static_assert(kLoopbackBindingLabel.size() == 32);

inline constexpr std::uint16_t kLowestLoopbackPort = 1024;

struct LoopbackMcpTarget {
  platform::IpAddress ip;
  std::uint16_t port = 0;
  std::string path;  // the URL's path ("/" when empty), then "?" and the query when there is one
};

// The address as a binding stores it (no brackets) and as a URL or Host header writes it.
std::string loopback_ip_text(const platform::IpAddress& ip);
std::string loopback_host_text(const LoopbackMcpTarget& target);  // "127.0.0.1:P" or "[::1]:P"
// "http://" host ":" port path.
std::string canonical_loopback_url(const LoopbackMcpTarget& target);

// The URL rules of a loopback server; "config_failed" with the rule's message.
Result<LoopbackMcpTarget> validate_loopback_mcp_url(std::string_view url);

// 64 lowercase hexadecimal digits over the label and the length-prefixed name, URL,
// description and headers (absent and empty alike).
std::string mcp_loopback_config_digest(std::string_view name, std::string_view url,
                                       const std::optional<std::string>& description,
                                       const std::optional<std::map<std::string, std::string>>& headers);
// The bytes the device key signs (the binding's signature is not read).
std::string loopback_binding_payload(const McpServer& server, const McpLoopbackBinding& binding);

// Binds an entry that already has transport "loopback_http" and its canonical URL, signed now
// with the device identity; "config_failed" "device identity unavailable: <code>".
Result<McpLoopbackBinding> make_loopback_binding(const McpServer& server, const LoopbackMcpTarget& target,
                                                 std::uint64_t registered_at_ms);

// The checks before every request to a "loopback_http" entry; gives where to connect.
Result<platform::SocketEndpoint> verify_loopback_mcp_registration(const McpServer& server);

// load_mcp_registry, then every unbound "http" entry whose URL meets the loopback rules becomes
// a bound "loopback_http" entry (when the device identity loads), and the file is rewritten when
// anything changed (a failed write is ignored). Under the registry lock.
Result<std::vector<McpServer>> load_and_migrate_mcp_registry(const std::filesystem::path& path);
// The registry's path (mcp_registry_path) and its servers as load_and_migrate_mcp_registry gives
// them; a file this call has just seeded with the template is not read back, as it holds none.
struct McpRegistryRead {
  std::filesystem::path path;
  std::vector<McpServer> servers;
};
Result<McpRegistryRead> read_mcp_registry();

// The owner's registration of a loopback server: the new entry, signed and appended. An
// unreadable registry is refused with the reader's error and nothing is written.
Result<McpServer> mcp_register_loopback_server(std::string_view name, std::string_view url,
                                               const std::optional<std::string>& description);

}  // namespace zorvik::mcp
