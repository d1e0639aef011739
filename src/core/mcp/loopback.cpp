#include "core/mcp/loopback.h"

#include <array>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/whatwg_url.h"
#include "core/foundation/device_identity.h"
#include "core/web/outbound_preflight.h"

namespace zorvik::mcp {

namespace {

void append_length_prefixed(std::string& out, std::string_view field) {
  std::uint64_t length = field.size();
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  out.append(field);
}

bool is_url_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_loopback(const platform::IpAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

constexpr std::string_view kSettingsHint = "register it from Quillmere settings";

}  // namespace

std::string loopback_ip_text(const platform::IpAddress& ip) { return web::ip_text(ip); }

std::string loopback_host_text(const LoopbackMcpTarget& target) {
  const std::string ip = loopback_ip_text(target.ip);
  return (target.ip.v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(target.port);
}

std::string canonical_loopback_url(const LoopbackMcpTarget& target) {
  return "http://" + loopback_host_text(target) + target.path;
}

Result<LoopbackMcpTarget> validate_loopback_mcp_url(std::string_view text) {
  // The WHATWG rules normalise the host first: 127.1, 0x7f.0.0.1 and 2130706433 all become
  // 127.0.0.1 before any rule below looks at it.
  const auto url = whatwg_url::parse(text);
  if (!url) return fail(tool_error_config_failed("loopback MCP URL must be an absolute http:// URL"));
  if (url->scheme != "http")
    return fail(
        tool_error_config_failed("loopback MCP transport uses plain http:// to a numeric loopback address only"));
  if (!url->username.empty() || !url->password.empty() || url->fragment)
    return fail(tool_error_config_failed("loopback MCP URL must not carry userinfo or a fragment"));
  if (url->host.empty()) return fail(tool_error_config_failed("loopback MCP URL has no host"));
  std::string_view host = url->host;
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const auto ip = platform::parse_ip_literal(host);
  if (!ip)
    return fail(tool_error_config_failed(
        "loopback MCP URL must use a numeric loopback IP (127.0.0.1 or [::1]), never a name; no DNS is performed"));
  if (!is_loopback(*ip))
    return fail(tool_error_config_failed(std::string(host) +
                                         " is not a loopback address; loopback MCP transport is confined to "
                                         "127.0.0.0/8 and ::1"));
  if (!url->port) return fail(tool_error_config_failed("loopback MCP URL must name an explicit fixed port"));
  if (*url->port < kLowestLoopbackPort)
    return fail(tool_error_config_failed("loopback MCP port " + std::to_string(*url->port) +
                                         " is privileged; use a fixed port of " + std::to_string(kLowestLoopbackPort) +
                                         " or higher"));
  LoopbackMcpTarget target;
  target.ip = *ip;
  target.port = *url->port;
  for (const std::string& segment : url->path) target.path += "/" + segment;
  if (target.path.empty()) target.path = "/";
  if (url->query) target.path += "?" + *url->query;
  return target;
}

std::string mcp_loopback_config_digest(std::string_view name, std::string_view url,
                                       const std::optional<std::string>& description,
                                       const std::optional<std::map<std::string, std::string>>& headers) {
  std::string bytes(kLoopbackBindingLabel);
  append_length_prefixed(bytes, name);
  append_length_prefixed(bytes, url);
  append_length_prefixed(bytes, description ? std::string_view(*description) : std::string_view());
  if (headers) {
    for (const auto& [header, value] : *headers) {
      append_length_prefixed(bytes, header);
      append_length_prefixed(bytes, value);
    }
  }
  return hex_lower(sha256(bytes));
}

std::string loopback_binding_payload(const McpServer& server, const McpLoopbackBinding& binding) {
  std::string bytes(kLoopbackBindingLabel);
  append_length_prefixed(bytes, server.name);
  append_length_prefixed(bytes, server.transport);
  append_length_prefixed(bytes, server.url);
  append_length_prefixed(bytes, binding.ip);
  append_length_prefixed(bytes, std::to_string(binding.port));
  append_length_prefixed(bytes, std::to_string(binding.registeredAtMs));
  append_length_prefixed(bytes, binding.configSha256);
  append_length_prefixed(bytes, binding.listenerExecutableSha256.value_or(""));
  return bytes;
}

Result<McpLoopbackBinding> make_loopback_binding(const McpServer& server, const LoopbackMcpTarget& target,
                                                 std::uint64_t registered_at_ms) {
  // The identity's seed is wiped when `identity` goes away, on every path out of here.
  auto identity = foundation::load_device_identity();
  if (!identity) return fail(tool_error_config_failed("device identity unavailable: " + identity.error().code));
  McpLoopbackBinding binding;
  binding.registeredAtMs = registered_at_ms;
  binding.ip = loopback_ip_text(target.ip);
  binding.port = target.port;
  binding.configSha256 = mcp_loopback_config_digest(server.name, server.url, server.description, server.headers);
  binding.signature = foundation::sign_base64url(identity->key_pair, loopback_binding_payload(server, binding));
  return binding;
}

Result<platform::SocketEndpoint> verify_loopback_mcp_registration(const McpServer& server) {
  if (!server.loopback)
    return fail(tool_error_config_failed("MCP server " + server.name +
                                         " uses loopback_http but has no host-signed registration; " +
                                         std::string(kSettingsHint) + " (agent-added endpoints must be public HTTPS)"));
  const McpLoopbackBinding& binding = *server.loopback;
  auto target = ZORVIK_TRY(validate_loopback_mcp_url(server.url));
  if (loopback_ip_text(target.ip) != binding.ip || target.port != binding.port)
    return fail(tool_error_config_failed("loopback MCP registration does not match the configured address or port"));
  if (mcp_loopback_config_digest(server.name, server.url, server.description, server.headers) != binding.configSha256)
    return fail(tool_error_config_failed(
        "loopback MCP configuration changed after registration; re-register it from Quillmere settings"));
  auto identity = foundation::load_device_identity();
  if (!identity) return fail(tool_error_config_failed("device identity unavailable: " + identity.error().code));
  const auto key = base64::decode(identity->public_key, base64::Form::url_unpadded);
  if (!key) return fail(tool_error_config_failed("device public key is not valid base64"));
  if (key->size() != 32) return fail(tool_error_config_failed("device public key has an invalid length"));
  std::array<std::uint8_t, 32> public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());
  if (!foundation::ed25519_key_is_curve_point(public_key))
    return fail(tool_error_config_failed("device public key is invalid"));
  const auto signature = base64::decode(binding.signature, base64::Form::url_unpadded);
  if (!signature) return fail(tool_error_config_failed("loopback MCP registration signature is malformed"));
  if (signature->size() != 64)
    return fail(tool_error_config_failed("loopback MCP registration signature has an invalid length"));
  std::array<std::uint8_t, 64> signature_bytes{};
  std::copy(signature->begin(), signature->end(), signature_bytes.begin());
  if (!foundation::ed25519_verify_strict(public_key, signature_bytes, loopback_binding_payload(server, binding)))
    return fail(tool_error_config_failed(
        "loopback MCP registration was not signed by this device; re-register it from Quillmere settings"));
  if (binding.listenerExecutableSha256)
    return fail(tool_error_with_message(mcp_code::transport_failed, "no process is listening on loopback port " +
                                                                        std::to_string(target.port) +
                                                                        "; start the MCP server and retry"));
  return platform::SocketEndpoint{target.ip, target.port};
}

Result<std::vector<McpServer>> load_and_migrate_mcp_registry(const std::filesystem::path& path) {
  std::vector<McpServer> servers;
  ZORVIK_TRY(with_mcp_registry_locked([&]() -> Result<void> {
    servers = ZORVIK_TRY(load_mcp_registry(path));
    const std::uint64_t now = now_unix_ms();
    bool changed = false;
    for (McpServer& server : servers) {
      if (server.transport != kTransportHttp || server.loopback) continue;
      const auto target = validate_loopback_mcp_url(server.url);
      if (!target) continue;
      McpServer bound = server;
      bound.transport = std::string(kTransportLoopbackHttp);
      bound.url = canonical_loopback_url(*target);
      auto binding = make_loopback_binding(bound, *target, now);
      if (!binding) continue;
      bound.loopback = std::move(*binding);
      server = std::move(bound);
      changed = true;
    }
    if (changed) (void)write_mcp_registry(path, servers);
    return {};
  }));
  return servers;
}

Result<McpRegistryRead> read_mcp_registry() {
  auto place = ZORVIK_TRY(mcp_registry_place());
  McpRegistryRead read{std::move(place.path), {}};
  if (!place.seeded) read.servers = ZORVIK_TRY(load_and_migrate_mcp_registry(read.path));
  return read;
}

Result<McpServer> mcp_register_loopback_server(std::string_view name, std::string_view url,
                                               const std::optional<std::string>& description) {
  const std::uint64_t now = now_unix_ms();
  if (!is_url_safe_name(name)) return fail(tool_error_config_failed("name must be 1..=64 url-safe characters"));
  auto target = ZORVIK_TRY(validate_loopback_mcp_url(url));
  McpServer server;
  server.name = std::string(name);
  server.transport = std::string(kTransportLoopbackHttp);
  server.url = canonical_loopback_url(target);
  server.description = description;
  server.loopback = ZORVIK_TRY(make_loopback_binding(server, target, now));
  auto path = ZORVIK_TRY(mcp_registry_path());
  ZORVIK_TRY(with_mcp_registry_locked([&]() -> Result<void> {
    // An unreadable registry is refused: appending to an empty list would erase its entries.
    auto servers = ZORVIK_TRY(load_mcp_registry(path));
    for (const McpServer& existing : servers)
      if (existing.name == server.name)
        return fail(tool_error_config_failed("that MCP server is already registered; remove it before re-registering"));
    servers.push_back(server);
    return write_mcp_registry(path, servers);
  }));
  return server;
}

}  // namespace zorvik::mcp
