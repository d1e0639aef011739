// Command-line runners whose work is not part of this build yet. Each keeps its usage
// checks and then fails honestly with its own failure line; remove a runner from this file
// when its command is built.
#include <string>

#include "cli/cli_commands.h"
#include "cli/cli_output.h"

namespace zorvik::cli {

namespace {
const Error kUnavailable{"unavailable", "not available in this build"};

int unavailable(std::string_view label) { return print_failure(label, kUnavailable); }
}  // namespace

int cli_mcp_list() { return unavailable("mcp_list_servers"); }

int cli_mcp_tools(const std::optional<std::string>& server) {
  if (!server) {
    print_error_line("usage: --cli-mcp-tools SERVER");
    return kExitUsage;
  }
  return unavailable("mcp_list_tools");
}

int cli_mcp_providers() { return unavailable("mcp-providers"); }

}  // namespace zorvik::cli
