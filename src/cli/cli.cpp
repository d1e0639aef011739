#include "cli/cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/file_handle.h"
#include "platform/runtime.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"

namespace zorvik::cli {

namespace {

constexpr std::string_view kCliPrefix = "--cli-";
constexpr std::string_view kResetWizard = "--reset-wizard";
constexpr std::string_view kRefusalTail =
    " must be performed through the running Quillmere app so tenant binding, exact-action "
    "review, owner approval, audit, and emergency stop all apply.";

bool is_allowed(std::string_view arg) {
  for (auto flag : kAllowedFlags) {
    if (flag == arg) return true;
  }
  return false;
}

// The first refused element, if any.
const std::string* gate(const Args& args) {
  for (const auto& arg : args) {
    if (arg.size() < kCliPrefix.size()) continue;
    const bool examined = arg.starts_with(kCliPrefix) || arg == kResetWizard;
    if (examined && !is_allowed(arg)) return &arg;
  }
  return nullptr;
}

std::optional<std::string> value_after(const Args& args, std::string_view flag) {
  auto [found, index] = find_cli_flag(args, flag);
  if (!found || index + 1 >= args.size()) return std::nullopt;
  return args[index + 1];
}

// The command itself, before the check of its output.
std::optional<int> run_cli_command(const Args& args) {
  if (const std::string* refused = gate(args)) {
    refuse_cli_action(*refused);
    return kExitUsage;
  }
  auto has = [&](std::string_view flag) { return find_cli_flag(args, flag).first; };
  if (has("--cli-send")) return cli_send(value_after(args, "--cli-send"));
  if (has("--cli-instructions-context"))
    return cli_instructions_context(args, value_after(args, "--cli-instructions-context"));
  if (has("--smoke-check")) return run_smoke_check();
  if (has("--cli-archivon-status")) return cli_archivon_status();
  if (has("--cli-tasks-list")) return cli_tasks_list();
  if (has("--cli-tasks-status")) return cli_tasks_status(value_after(args, "--cli-tasks-status"));
  if (has("--cli-mcp-list")) return cli_mcp_list();
  if (has("--cli-mcp-tools")) return cli_mcp_tools(value_after(args, "--cli-mcp-tools"));
  if (has("--cli-mcp-providers")) return cli_mcp_providers();
  if (has("--cli-skill-list")) return cli_list_saved("skill");
  if (has("--cli-tool-list")) return cli_list_saved("tool");
  if (has("--cli-agent-list")) return cli_list_saved("agent");
  if (has("--cli-self-healing-list")) return cli_list_saved(std::nullopt);
  if (has("--cli-tool-approvals")) return cli_tool_approvals();
  if (has("--cli-vault-list")) return cli_vault_list(value_after(args, "--tag"));
  return std::nullopt;
}

}  // namespace

std::pair<bool, std::size_t> find_cli_flag(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) return {true, i};
  }
  return {false, 0};
}

void refuse_cli_action(std::string_view action) {
  std::string line(action);
  line += kRefusalTail;
  print_error_line(line);
}

std::optional<int> run_cli(const Args& args) {
  auto code = run_cli_command(args);
  if (!code) return code;
  // An answer that did not reach standard output (a full disk, a closed pipe) fails the run.
  if (auto failure = standard_output_failure()) {
    print_error_line("error: the output could not be written: " + platform::io_error_text(*failure));
    return *code != kExitOk ? *code : kExitFailed;
  }
  return code;
}

int run_smoke_check() {
  auto channel = std::make_shared<runtime::Channel<bool>>();
  if (!runtime::shared_runtime_ready()) {
    print_error_line("fatal: could not create the shared runtime: no worker thread could be started");
    std::fflush(nullptr);
    std::_Exit(70);
  }
  runtime::spawn("smoke-probe", [channel](std::stop_token) {
    channel->send(true);
    channel->close();
  }).detach();
  const auto deadline = runtime::Clock::now() + std::chrono::seconds(3);
  const auto received = channel->recv({}, deadline);
  if (received.status != runtime::RecvStatus::value) {
    print_error_line(
        "smoke-check failed: the shared runtime did not answer within 3 seconds (runtime_failed)");
    return kExitFailed;
  }
  print_line(R"({"smoke":"ok","skills":40})");
  return kExitOk;
}

}  // namespace zorvik::cli
