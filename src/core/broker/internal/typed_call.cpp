/*
 * Turns a planned tool call into the typed invocation the broker runs, and turns a broker error
 * into the form a turn receives. The caller supplies the session, turn, sequence and arguments,
 * while the schema digest, access class and required capabilities are read from the catalogue, so
 * a caller cannot choose them. The granted capabilities are a separate fixed set, built once and
 * shared by reference.
 */
#include "core/broker/internal/typed_call.h"

#include <array>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/broker/catalog.h"

namespace zorvik::broker {

namespace {

constexpr std::size_t kMessageChars = 400;

// clang-format off
constexpr auto kGrantedCapabilities = std::to_array<std::string_view>({
    "runtime:read", "time:read", "telegram:read", "telegram:write", "channels:read", "channels:write",
    "archivon:read", "attachments:read", "web:read", "mail:read", "calendar:read", "jobs:read", "jobs:write",
    "archivon:write", "mail:write", "calendar:write", "screen:read", "mcp:read", "mcp:write", "memory:read",
    "memory:write", "skills:read", "skills:write", "tools.authored:read", "tools.authored:write",
    "tools.authored:execute", "agents:run", "agents:read", "agents:write", "toolchains:read", "image:write",
    "vault:read", "vault:write", "vault:read-secret", "cursor:read", "cursor:write", "keyboard:write", "apps:read",
    "apps:write", "browser:write", "browser:read", "browser:automate", "files:read", "files:write",
    "shell:execute", "git:read", "git:write", "git:push", "git:rewrite", "security:rotate-device",
});
// clang-format on
static_assert(kGrantedCapabilities.size() == 50);

Error not_catalogued(const std::string& tool_name) {
  return tool_error_with_message("tool_not_found", tool_name + " is not catalogued");
}

}  // namespace

const std::set<std::string>& typed_call_capabilities() {
  // Initialised once, even with concurrent first calls, and never deleted, so the returned
  // reference stays valid during process shutdown.
  static const auto* granted = new std::set<std::string>(kGrantedCapabilities.begin(), kGrantedCapabilities.end());
  return *granted;
}

Error typed_call_error(const Error& error) {
  // Trimming comes first, so a message of white space alone gets the default text and leading
  // blanks do not use up the character limit.
  std::string message(unicode::trim_white_space(error.message));
  if (message.empty()) message = "Typed local-tool dispatch failed.";
  message = std::string(unicode::take_scalars(message, kMessageChars));
  // The prefix is added whatever the code already says: "tool_not_found" becomes
  // "local_tool_tool_not_found".
  return Error{"local_tool_" + unicode::slugify_bounded(error.code), std::move(message)};
}

Result<broker::LocalToolInvocation> build_typed_invocation(const std::string& broker_session_id,
                                                           const std::string& turn_id, std::uint32_t sequence,
                                                           const std::string& tool_name, Json args,
                                                           std::uint64_t now_ms) {
  const broker::LocalToolDefinition* tool = broker::find_local_tool(tool_name);
  if (!tool) return fail(not_catalogued(tool_name));
  // A tool without a schema digest is reported just like an unknown name, so an invocation never
  // leaves here without one.
  const std::optional<std::string> schema = broker::tool_schema_sha256(tool_name);
  if (!schema) return fail(not_catalogued(tool_name));
  broker::LocalToolInvocation invocation;
  invocation.contract_version = broker::kContractVersion;
  invocation.broker_session_id = broker_session_id;
  invocation.turn_id = turn_id;
  invocation.sequence = sequence;
  invocation.tool_name = tool_name;
  invocation.schema_sha256 = *schema;
  // The arguments are taken as given; this method records the schema's digest but does not compare
  // the arguments with the schema.
  invocation.args = std::move(args);
  invocation.governance_class = tool->access;
  invocation.required_capabilities.assign(tool->capabilities.begin(), tool->capabilities.end());
  // Random for each build, so two otherwise equal calls still differ in their nonce.
  invocation.nonce = "n-" + uuid_simple_text(random_uuid_v4());
  invocation.expires_at_ms = now_ms + kInvocationLifetimeMs;
  return invocation;
}

}  // namespace zorvik::broker
