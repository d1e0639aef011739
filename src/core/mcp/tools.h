// The assistant's MCP tools as specs: mcp.servers and mcp.tools (read), mcp.add (a public server,
// its token only from the owner's own words and never over a registered name), mcp.remove, and
// the material mcp.call, held for the owner's exact review of where the call goes and run only
// while those facts still hold. Answers and tool descriptions come from outside code: they are
// screened and bounded before the model sees them. Also the `tools/list` request behind mcp.tools
// and the command `mcp_list_tools`. The program's table joins these rows.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/mcp/registry.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::mcp {

// The longest tool description passed on; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxToolDescriptionBytes = 2'048;

struct McpToolListing {
  std::string server;
  std::vector<McpToolDescriptor> tools;
};
// Every page of the server's `tools/list`, under an outbound lease; an answer without a usable
// tools array is an empty list.
Result<McpToolListing> mcp_list_tools_call(std::string server);

// The executors' bodies, after the host pin's check.
Result<Json> execute_mcp_servers();
Result<Json> execute_mcp_tools(const std::string& server, const std::optional<std::string>& tenant);
Result<Json> execute_mcp_add(const std::string& name, const std::string& url,
                             const std::optional<std::string>& description,
                             const std::optional<std::string>& bearer_token);
Result<Json> execute_mcp_remove(const std::string& name);

// The line of the owner's card: where the call goes and whether the server's credential goes
// with it; none for facts that are not an MCP call's.
std::optional<std::string> mcp_call_reviewed_text(const Json& facts);

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::mcp
