// The MCP client's front-end commands (the server listing, a server's tools and the owner's
// registration of a loopback server) with their rows for the command table, and the bodies of the command-line
// listings of servers, of one server's tools and of the provider catalogue.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::mcp {

// {"config_path", "servers"}: the registry (seeded when missing, older entries migrated).
Result<OrderedJson> mcp_servers_listing();
// {"server", "tools"}: the tools of the first entry named exactly `server`, every page of them.
Result<OrderedJson> mcp_tools_listing(const std::string& server);
// The provider catalogue in its order.
OrderedJson mcp_providers_listing();

foundation::CommandOutcome mcp_list_servers_body(const foundation::CommandRequest& call);
foundation::CommandOutcome mcp_register_loopback_server_body(const foundation::CommandRequest& call);
// {"server", "tools": [{"name", "description", "input_schema"}]} for the page of a server's tools.
foundation::CommandOutcome mcp_list_tools_body(const foundation::CommandRequest& call);
// The OAuth metadata of the server at "serverUrl", rejected as {"kind": "discovery_failed", ...}.
foundation::CommandOutcome oauth_discover_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"mcp_list_servers", mcp_list_servers_body},
    {"mcp_list_tools", mcp_list_tools_body},
    {"mcp_register_loopback_server", mcp_register_loopback_server_body},
    {"oauth_discover", oauth_discover_body},
};

}  // namespace zorvik::mcp
