// shell.run as a `ToolSpec`, its arguments record and its body. The run checks the host pin first;
// the command goes on a "shell-run" thread (or in place on a worker of the shared runtime) and
// answers its JSON result or a tool error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"
#include "core/shell/runner.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::shell {

inline constexpr foundation::ToolThreadFamily kShellRunThread{
    .thread_name = "shell-run",
    .code = "io_error",
    .spawn_failed = "spawn runner thread: ",
    .died = "runner thread died: ",
};

Result<Json> execute_shell_run(ShellRunRequest request);

// What the model may ask of a run: the text items of "args" (others skipped), the texts and the
// count none unless of their kind, the login flag set only by true.
struct ShellRunArgs {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> stdin_text;
  bool login_shell = false;
  bool operator==(const ShellRunArgs&) const = default;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::shell
