/*
 * Answers two tools in the broker itself, each only after the read-only host pin check passes: one
 * searches PATH for known commands, the other refuses.
 */
#include "core/broker/internal/broker_run_tools.h"

#include "base/unicode.h"
#include "platform/executable_lookup.h"

namespace zorvik::broker {

Result<Json> list_toolchains(const toolkit::HostPin& pin) {
  if (auto ok = toolkit::verify_read_only_host_pin(pin); !ok) return fail(ok.error());
  Json found = Json::array();
  for (const std::string_view name : kToolchainCandidates) {
    const auto path = platform::resolve_executable_on_path(name);
    // A command missing from PATH is left out rather than reported, so an empty list is a valid
    // answer.
    if (!path) continue;
    // Native path bytes need not be valid UTF-8, which JSON text requires.
    found.push_back(
        {{"name", std::string(name)}, {"path", unicode::to_valid_utf8(path->native())}, {"source", "path"}});
  }
  return Json{{"toolchains", std::move(found)}};
}

Result<Json> refuse_authored_tool_approval(const toolkit::HostPin& pin) {
  if (auto ok = toolkit::verify_read_only_host_pin(pin); !ok) return fail(ok.error());
  return fail(tool_error_new("approval_required",
                             "Authored tools can be approved only through the interactive terminal flow or a live "
                             "review challenge in the desktop application."));
}

}  // namespace zorvik::broker
