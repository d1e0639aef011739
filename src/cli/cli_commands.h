// The command-line runners that the gate calls, one per allowed flag.
// Each prints its own result or failure line and returns its exit code.
#pragma once

#include <optional>
#include <string>

#include "cli/cli.h"

namespace zorvik::cli {

int cli_send(const std::optional<std::string>& text);
int cli_instructions_context(const Args& args, const std::optional<std::string>& prompt);
int cli_archivon_status();
int cli_tasks_list();
int cli_tasks_status(const std::optional<std::string>& task_id);
int cli_mcp_list();
int cli_mcp_tools(const std::optional<std::string>& server);
int cli_mcp_providers();
// kind: "skill", "tool", "agent", or none for the self-healing list.
int cli_list_saved(const std::optional<std::string>& kind);
int cli_tool_approvals();
int cli_vault_list(const std::optional<std::string>& tag);

}  // namespace zorvik::cli
