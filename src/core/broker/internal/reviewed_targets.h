// Approved effects that run only while what the owner reviewed is unchanged: the permanent
// delete of a reviewed target and the reviewed MCP call. Used by the executor routing of the
// material tools once the owner has approved them.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/internal/host_facts.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::broker {

// Captures the target again and deletes it only when every reviewed fact is unchanged; else
// "target_changed" and nothing is deleted.
Result<Json> execute_files_delete(const toolkit::HostPin& pin, const DeleteTargetFacts& reviewed);
// The one body of both deletion tools, for a resolved path.
Result<Json> run_files_delete(const std::filesystem::path& path, bool recursive);
// `files.delete`'s executor: the path as the call gave it, resolved, then the same body.
Result<Json> execute_files_delete_direct(const toolkit::HostPin& pin, std::string_view path, bool recursive);

// The MCP call after review and without one. This build has no MCP client: both check the host
// pin and refuse with "unavailable"; nothing is sent.
Result<Json> check_mcp_call_unchanged(const toolkit::HostPin& pin, const McpCallFacts& reviewed,
                                      std::string_view server, std::string_view tool, const Json& arguments);
Result<Json> run_mcp_call(const toolkit::HostPin& pin, std::string_view server, std::string_view tool,
                          const Json& arguments);

}  // namespace zorvik::broker
