// The executor body of shell.run. The broker registers it as its executor and checks the host
// pin before it calls it; the run goes on a "shell-run" thread (or in place on a worker of the
// shared runtime) and answers its JSON result or a tool error.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"
#include "core/shell/runner.h"

namespace zorvik::shell {

inline constexpr foundation::ToolThreadFamily kShellRunThread{
    .thread_name = "shell-run",
    .code = "io_error",
    .spawn_failed = "spawn runner thread: ",
    .died = "runner thread died: ",
};

Result<Json> execute_shell_run(ShellRunRequest request);

}  // namespace zorvik::shell
