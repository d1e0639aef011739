// `--cli-tasks-list` and `--cli-tasks-status TASK_ID`: the job store seen from the command line,
// where jobs are called tasks. Failures are one line on standard error and exit code 1.
#include <string>

#include "base/unicode.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/jobs/commands.h"

namespace zorvik::cli {

int cli_tasks_list() {
  auto tasks = jobs::cli_tasks_list_body();
  if (!tasks) return print_failure("tasks-list", tasks.error());
  return print_json(*tasks);
}

int cli_tasks_status(const std::optional<std::string>& task_id) {
  if (!task_id || unicode::trim_white_space(*task_id).empty()) {
    print_error_line("usage: --cli-tasks-status TASK_ID");
    return kExitUsage;
  }
  auto status = jobs::cli_tasks_status_body(*task_id);
  if (!status) return print_failure("tasks-status", status.error());
  return print_json(*status);
}

}  // namespace zorvik::cli
