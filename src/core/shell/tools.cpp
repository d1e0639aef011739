/*
 * Serves shell.run from a table with one entry: its reader turns the call's JSON into
 * ShellRunArgs, and its body checks the host pin, builds a request and passes it to
 * `execute_shell_run`, which waits for the run and answers JSON.
 */
#include "core/shell/tools.h"

#include <any>
#include <array>

#include "core/toolkit/arguments.h"

namespace zorvik::shell {

Result<Json> execute_shell_run(ShellRunRequest request) {
  // The closure owns the request, so the run does not depend on this function's parameter.
  auto outcome = ZORVIK_TRY(foundation::run_tool_operation<ShellRunOutcome>(
      kShellRunThread, [request = std::move(request)] { return run_shell_command(request); }));
  return shell_run_outcome_json(outcome);
}

namespace {

Result<std::any> read_run(const Json& args) {
  auto command = ZORVIK_TRY(toolkit::read_text_argument(args, "command"));
  return ShellRunArgs{.command = std::move(command),
                      .args = toolkit::read_text_items(args, "args"),
                      .cwd = toolkit::read_optional_text_argument(args, "cwd"),
                      .timeout_ms = toolkit::read_u64_argument(args, "timeoutMs"),
                      .stdin_text = toolkit::read_optional_text_argument(args, "stdin"),
                      .login_shell = toolkit::read_flag_argument(args, "loginShell")};
}

Result<Json> run_run(const toolkit::ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<ShellRunArgs>(call));
  const ShellRunArgs& read = *args;
  // The fields not named here keep their defaults, so an approval prompt does not end a run
  // started by this tool.
  return execute_shell_run({.timeout_ms = read.timeout_ms,
                            .command = read.command,
                            .args = read.args,
                            .cwd = read.cwd,
                            .stdin_text = read.stdin_text,
                            .login_shell = read.login_shell});
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "shell.run", .read = read_run, .run = run_run},
});

}  // namespace

// The span views a constant with static storage, so it stays valid after the call.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::shell
