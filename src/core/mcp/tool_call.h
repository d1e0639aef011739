// One call of one tool of a registered server, the assistant's material `mcp.call`: the facts the
// owner reviews and the approval is bound to (where the call goes, over which transport, whether
// a credential goes with it and which one, a digest of the exact arguments), taken again before an approved
// call runs; the `tools/call` request; the content budget; and the screening of the answer,
// which is text from outside code on its way to the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/safety.h"
#include "core/mcp/registry.h"

namespace zorvik::mcp {

struct McpCallPreflight {
  std::string server;
  std::string transport;
  std::string canonicalUrl;
  std::string tool;
  std::string argumentsSha256;
  std::optional<std::string> loopbackConfigSha256;
  bool hasAuth = false;
  // Which credential goes: its reference (see mcp_credential_reference), with `hasAuth` only.
  std::optional<std::string> credentialRef;
  bool operator==(const McpCallPreflight&) const = default;
};

// The credential an entry's auth names, as the reviewed facts hold it: an "env:" or "keychain:"
// reference as written, and for a "literal:" one only its scheme, since the rest is the secret.
// A literal's value is in the registry the owner wrote; whoever changes it there already holds
// what it sends, so it can carry no stored secret away.
std::string mcp_credential_reference(const McpAuth& auth);

// The facts in their written order (server, transport, canonicalUrl, hasAuth, credentialRef when
// a credential goes, loopbackConfigSha256 when bound, tool, argumentsSha256), and read back.
OrderedJson mcp_call_preflight_json(const McpCallPreflight& facts);
Result<McpCallPreflight> mcp_call_preflight_from_json(const Json& facts);

// Reads the registry, applies the transport's rules without touching the network.
Result<McpCallPreflight> prepare_mcp_call(std::string_view server, std::string_view tool, const Json& arguments);

struct McpToolCallResult {
  std::string server;
  std::string tool;
  bool isError = false;
  Json content = Json::array();
  std::uint64_t requestId = 0;
};

// The longest JSON-RPC error message passed on; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxRpcErrorMessageBytes = 1'024;
// The reply of a `tools/call` read as the result; a JSON-RPC error becomes "rpc_<|code|>".
Result<McpToolCallResult> read_mcp_tool_call_reply(std::string server, std::string tool, const Json& reply);
// The `tools/call` request to the entry named exactly `server`, under an outbound lease. A JSON-RPC
// error's message is screened like the content (a blocked one is withheld; audited under `tenant`).
Result<McpToolCallResult> mcp_tools_call(std::string server, std::string tool, const Json& arguments,
                                         const std::optional<std::string>& tenant);

inline constexpr std::size_t kMcpContentBudget = 24'576;
inline constexpr std::string_view kMcpTruncatedText = "[truncated: MCP tool content exceeded 24 KiB broker budget]";
inline constexpr std::string_view kMcpWithheldText =
    "[withheld: the MCP tool's answer was blocked by the prompt-injection scanner]";
// Content within the budget, else its leading elements that fit and the truncation marker.
Json apply_mcp_content_budget(Json content);

// The texts of an answer that reach the model as text: each text item's "text" and each embedded
// resource's "text", joined by line breaks.
std::string mcp_content_texts(const Json& content);
// The scanner's verdict on those texts ("mcp_tool"); a flagged verdict is audited under `tenant`.
foundation::ScanReport screen_mcp_text(std::string_view text, const std::optional<std::string>& tenant);

// The tool's result value {content, isError, requestId, safety, server, tool}: the content
// screened (a blocked answer withheld) and within its budget.
Json mcp_call_result_value(McpToolCallResult result, const std::optional<std::string>& tenant);

}  // namespace zorvik::mcp
