/*
 * Carries out permanent deletions and answers MCP calls with a refusal. Functions that take a host
 * pin verify it first and return its error before looking at any target. Both deletion routes end
 * in run_files_delete, which checks neither the pin nor reviewed facts, so that work belongs to
 * its callers.
 */
#include "core/broker/internal/reviewed_targets.h"

#include "core/broker/internal/gate_checks.h"
#include "core/foundation/path_rules.h"

namespace zorvik::broker {

Result<Json> execute_files_delete(const toolkit::HostPin& pin, const DeleteTargetFacts& reviewed) {
  if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
  // Uses the reviewed path and recursive flag, so both captures describe the same request. If the
  // capture itself fails, its own error is returned, not "target_changed".
  auto fresh = foundation::check_delete_target(reviewed.canonical_path, reviewed.recursive);
  if (!fresh) return fail(fresh.error());
  if (*fresh != reviewed) {
    return fail(tool_error_with_message("target_changed",
                                        reviewed.canonical_path +
                                            " changed after review (contents or identity differ); the approval was "
                                            "not used and nothing was deleted"));
  }
  return run_files_delete(reviewed.canonical_path, reviewed.recursive);
}

Result<Json> run_files_delete(const std::filesystem::path& path, bool recursive) {
  // An approved deletion runs outside the turn: the emergency stop and its time limit bound it.
  return foundation::serialize_delete_outcome(path, recursive, foundation::Bounds{{}, foundation::kDeleteTimeLimit});
}

// No reviewed facts are compared here: the path is resolved at call time, and a failed resolution
// ends the call before anything is deleted.
Result<Json> execute_files_delete_direct(const toolkit::HostPin& pin, std::string_view path, bool recursive) {
  if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
  auto resolved = foundation::resolve_user_path(path);
  if (!resolved) return fail(resolved.error());
  return run_files_delete(*resolved, recursive);
}

// A failed pin check takes precedence over the "unavailable" answer, and the unnamed parameters
// are not read.
Result<Json> check_mcp_call_unchanged(const toolkit::HostPin& pin, const McpCallFacts& /*reviewed*/,
                                      std::string_view /*server*/, std::string_view /*tool*/,
                                      const Json& /*arguments*/) {
  if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
  return fail(unavailable_in_build("the MCP client"));
}

Result<Json> run_mcp_call(const toolkit::HostPin& pin, std::string_view /*server*/, std::string_view /*tool*/,
                          const Json& /*arguments*/) {
  if (auto pinned = toolkit::verify_read_only_host_pin(pin); !pinned) return fail(pinned.error());
  return fail(unavailable_in_build("the MCP client"));
}

}  // namespace zorvik::broker
