// The registry's changes and its listing: the registration of a public HTTPS server with an
// optional credential kept in the Secret Service (never in the file), the removal of a name with
// its credential, and the listing. A registration consults the emergency stop around each of its
// effects and undoes what it did when the stop engages part way. The assistant's `mcp.add`,
// `mcp.remove` and `mcp.servers` tools and the command `mcp_list_servers` call these.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/mcp/registry.h"

#ifdef ZORVIK_TEST_SEAMS
#include <functional>
#endif

namespace zorvik::mcp {

struct McpRegistrationRequest {
  std::string name;
  std::string url;
  std::optional<std::string> description;
  std::optional<std::string> bearer_token;
  std::optional<std::string> header_name;  // only with a bearer token
  std::optional<std::map<std::string, std::string>> headers;
};

// The user name of every MCP credential in the store: "zorvik-studio".
std::string_view credential_service_name();
// "zorvik/mcp/" followed by the name.
std::string mcp_credential_target(std::string_view name);

// The new entry as stored, or a "config_failed" refusal (the stop's refusals keep their codes).
// Nothing is replaced: a registered name is refused.
Result<McpServer> mcp_register_server(const McpRegistrationRequest& request);

// Removes every entry named exactly `name`, keeping the others' order; the number removed.
std::size_t remove_mcp_server_entries(std::vector<McpServer>& servers, std::string_view name);
// True when an entry was removed; then the credential "zorvik/mcp/NAME" is deleted as well.
Result<bool> remove_mcp_server(std::string_view name);

struct McpServerListing {
  std::string config_path;  // valid UTF-8
  std::vector<McpServer> servers;
};
Result<McpServerListing> list_mcp_servers();

}  // namespace zorvik::mcp

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::mcp::test_seams {
// Called with the step number (1, 6, 9, 10, 11, 13) just before each of registration's checks of
// the stop (9 and 10 are the checks before and after storing the credential); none removes it.
void set_registration_step_hook(std::function<void(int)> hook);
// Makes the next registry write of a registration fail ("config_failed").
void fail_next_registration_write();
}  // namespace zorvik::mcp::test_seams
#endif
