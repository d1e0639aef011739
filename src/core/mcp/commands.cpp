#include "core/mcp/commands.h"

#include "base/unicode.h"
#include "core/mcp/loopback.h"
#include "core/mcp/oauth_discovery.h"
#include "core/mcp/registry.h"
#include "core/mcp/tools.h"
#include "core/model/provider_catalog.h"

namespace zorvik::mcp {

using foundation::CommandOutcome;
using foundation::CommandRequest;

Result<OrderedJson> mcp_servers_listing() {
  auto registry = ZORVIK_TRY(read_mcp_registry());
  OrderedJson out = OrderedJson::object();
  out["config_path"] = unicode::to_valid_utf8(registry.path.string());
  OrderedJson list = OrderedJson::array();
  for (const McpServer& server : registry.servers) list.push_back(mcp_server_to_json(server));
  out["servers"] = std::move(list);
  return out;
}

Result<OrderedJson> mcp_tools_listing(const std::string& server_name) {
  auto listing = ZORVIK_TRY(mcp_list_tools_call(server_name));
  OrderedJson tools = OrderedJson::array();
  for (const McpToolDescriptor& tool : listing.tools) tools.push_back(mcp_tool_descriptor_to_json(tool));
  OrderedJson out = OrderedJson::object();
  out["server"] = std::move(listing.server);
  out["tools"] = std::move(tools);
  return out;
}

OrderedJson mcp_providers_listing() {
  OrderedJson out = OrderedJson::array();
  for (const model::ProviderCatalogEntry& entry : model::provider_catalog_entries())
    out.push_back(model::provider_catalog_entry_json(entry));
  return out;
}

CommandOutcome mcp_list_servers_body(const CommandRequest&) {
  return foundation::command_answer_to_json(mcp_servers_listing());
}

CommandOutcome mcp_register_loopback_server_body(const CommandRequest& call) {
  auto name = ZORVIK_TRY(foundation::arg_string(call, "name"));
  auto url = ZORVIK_TRY(foundation::arg_string(call, "url"));
  auto description = ZORVIK_TRY(foundation::arg_optional_string(call, "description"));
  auto server = mcp_register_loopback_server(name, url, description);
  if (!server) return std::unexpected(foundation::command_error_rejection(server.error()));
  return mcp_server_to_json(*server);
}

CommandOutcome mcp_list_tools_body(const CommandRequest& call) {
  auto server = ZORVIK_TRY(foundation::arg_string(call, "server"));
  return foundation::command_answer_to_json(mcp_tools_listing(server));
}

CommandOutcome oauth_discover_body(const CommandRequest& call) {
  auto server_url = ZORVIK_TRY(foundation::arg_string(call, "serverUrl"));
  auto metadata = discover_oauth_metadata(server_url);
  if (!metadata) return std::unexpected(foundation::command_error_rejection(metadata.error()));
  return oauth_server_metadata_json(*metadata);
}

}  // namespace zorvik::mcp
