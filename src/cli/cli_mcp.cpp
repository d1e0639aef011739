// `--cli-mcp-list`, `--cli-mcp-tools SERVER` and `--cli-mcp-providers`: the MCP registry, one
// registered server's tools and the provider catalogue, printed as pretty JSON. Failures are one
// line on standard error and exit code 1; a missing SERVER is the usage line and exit code 2.
#include <string>

#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/mcp/commands.h"

namespace zorvik::cli {

int cli_mcp_list() {
  auto listing = mcp::mcp_servers_listing();
  if (!listing) return print_failure("mcp_list_servers", listing.error());
  return print_json(*listing);
}

int cli_mcp_tools(const std::optional<std::string>& server) {
  if (!server) {
    print_error_line("usage: --cli-mcp-tools SERVER");
    return kExitUsage;
  }
  auto listing = mcp::mcp_tools_listing(*server);
  if (!listing) return print_failure("mcp_list_tools", listing.error());
  return print_json(*listing);
}

int cli_mcp_providers() { return print_json(mcp::mcp_providers_listing()); }

}  // namespace zorvik::cli
