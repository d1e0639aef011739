#include "core/shell/tools.h"

namespace zorvik::shell {

Result<Json> execute_shell_run(ShellRunRequest request) {
  auto outcome = foundation::run_tool_operation<ShellRunOutcome>(
      kShellRunThread, [request = std::move(request)] { return run_shell_command(request); });
  if (!outcome) return fail(outcome.error());
  return shell_run_outcome_json(*outcome);
}

}  // namespace zorvik::shell
