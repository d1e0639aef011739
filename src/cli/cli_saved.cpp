// The lists of what the assistant saved for itself: skills, authored tools and sub-agents, of
// one kind or all, newest first, as the front end's listing shows them; and the owner's
// approvals of authored tools as text.
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/skills/authored_tools.h"
#include "core/skills/listing.h"

namespace zorvik::cli {

int cli_list_saved(const std::optional<std::string>& kind) {
  auto entries = skills::list_self_healing_entries(kind);
  if (!entries) return print_failure("list", entries.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(skills::self_healing_entry_json(entry));
  return print_json(list);
}

int cli_tool_approvals() {
  auto ledger = skills::load_tool_approvals_listing();
  if (!ledger) return print_failure("tool-approvals", ledger.error());
  if (ledger->executionDisabled) print_line("authored tool execution is DISABLED for this install");
  if (ledger->approvals.empty()) print_line("no authored tools are approved");
  for (const auto& [name, approval] : ledger->approvals) {
    print_line(name);
    print_line("  sha256: " + approval.contentSha256);
    print_line("  origin: " + approval.origin);
    print_line("  what:   " + approval.description);
  }
  if (standard_output_failure()) return kExitFailed;
  return kExitOk;
}

}  // namespace zorvik::cli
