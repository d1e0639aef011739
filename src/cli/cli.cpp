#include "cli/cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/diagnostic.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/foundation/data_folder.h"
#include "platform/file_handle.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::cli {

namespace {

constexpr std::string_view kCliPrefix = "--cli-";
constexpr std::string_view kResetWizard = "--reset-wizard";
constexpr std::string_view kRefusalTail =
    " must be performed through the running Quillmere app so tenant binding, exact-action "
    "review, owner approval, audit, and emergency stop all apply.";

std::optional<std::string> value_after(const Args& args, std::string_view flag) {
  auto [found, index] = find_cli_flag(args, flag);
  if (!found || index + 1 >= args.size()) return std::nullopt;
  return args[index + 1];
}

using OptionalText = std::optional<std::string>;

// A command-line action: its flag and its runner, which gets the whole command line and the
// element after the flag (none when the flag is last), and whether it may read or write the
// data folder (only the smoke check never does).
struct CliFlag {
  std::string_view flag;
  int (*run)(const Args& args, const OptionalText& value);
  bool uses_data_folder = true;
};

// Every allowed flag, in the order they are looked for: the first one present runs. Any other
// "--cli-" element and "--reset-wizard" are refused.
constexpr CliFlag kFlags[] = {
    {"--cli-send", [](const Args&, const OptionalText& text) { return cli_send(text); }},
    {"--cli-instructions-context", cli_instructions_context},
    {"--smoke-check", [](const Args&, const OptionalText&) { return run_smoke_check(); }, false},
    {"--cli-archivon-status", [](const Args&, const OptionalText&) { return cli_archivon_status(); }},
    {"--cli-tasks-list", [](const Args&, const OptionalText&) { return cli_tasks_list(); }},
    {"--cli-tasks-status", [](const Args&, const OptionalText& id) { return cli_tasks_status(id); }},
    {"--cli-mcp-list", [](const Args&, const OptionalText&) { return cli_mcp_list(); }},
    {"--cli-mcp-tools", [](const Args&, const OptionalText& server) { return cli_mcp_tools(server); }},
    {"--cli-mcp-providers", [](const Args&, const OptionalText&) { return cli_mcp_providers(); }},
    {"--cli-skill-list", [](const Args&, const OptionalText&) { return cli_list_saved("skill"); }},
    {"--cli-tool-list", [](const Args&, const OptionalText&) { return cli_list_saved("tool"); }},
    {"--cli-agent-list", [](const Args&, const OptionalText&) { return cli_list_saved("agent"); }},
    {"--cli-self-healing-list", [](const Args&, const OptionalText&) { return cli_list_saved(std::nullopt); }},
    {"--cli-tool-approvals", [](const Args&, const OptionalText&) { return cli_tool_approvals(); }},
    // The vault's filter is the element after "--tag", wherever it stands.
    {"--cli-vault-list",
     [](const Args& args, const OptionalText&) { return cli_vault_list(value_after(args, "--tag")); }},
};

}  // namespace

std::vector<std::string_view> allowed_flags() {
  std::vector<std::string_view> flags;
  for (const CliFlag& flag : kFlags) flags.push_back(flag.flag);
  return flags;
}

namespace {

bool is_allowed(std::string_view arg) {
  for (const CliFlag& flag : kFlags) {
    if (flag.flag == arg) return true;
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

// The command itself, before the check of its output.
std::optional<int> run_cli_command(const Args& args) {
  if (const std::string* refused = gate(args)) {
    refuse_cli_action(*refused);
    return kExitUsage;
  }
  for (const CliFlag& flag : kFlags) {
    if (!find_cli_flag(args, flag.flag).first) continue;
    if (flag.uses_data_folder) close_data_folder_if_open();
    return flag.run(args, value_after(args, flag.flag));
  }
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

void close_data_folder_if_open() {
  if (auto note = foundation::close_open_data_folder()) diagnostic_line("data-folder", *note);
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
  // The probe is one hand-off between two threads of a process that ends right after it. Kept on
  // the processor this thread runs on, the new worker and this thread wake each other without
  // waking a second processor; the worker keeps that processor for the rest of the process.
  const platform::CurrentProcessorPin pin;
  auto channel = std::make_shared<platform::Channel<bool>>();
  if (!platform::shared_runtime_ready()) {
    print_error_line("fatal: could not create the shared runtime: no worker thread could be started");
    std::fflush(nullptr);
    std::_Exit(70);
  }
  platform::spawn("smoke-probe", [channel](std::stop_token) {
    channel->send(true);
    channel->close();
  }).detach();
  const auto deadline = platform::Clock::now() + std::chrono::seconds(3);
  const auto received = channel->recv({}, deadline);
  if (received.status != platform::RecvStatus::value) {
    print_error_line("smoke-check failed: the shared runtime did not answer within 3 seconds (runtime_failed)");
    return kExitFailed;
  }
  print_line(R"({"smoke":"ok","skills":40})");
  return kExitOk;
}

}  // namespace zorvik::cli
