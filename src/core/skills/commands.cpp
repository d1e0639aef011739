#include "core/skills/commands.h"

#include "core/skills/authored_tools.h"
#include "core/skills/listing.h"

namespace zorvik::skills {

foundation::CommandOutcome self_healing_list_body(const foundation::CommandRequest& call) {
  auto kind = foundation::arg_optional_string(call, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto entries = list_self_healing_entries(*kind);
  if (!entries) return std::unexpected(foundation::command_error_rejection(entries.error()));
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(self_healing_entry_json(entry));
  return list;
}

foundation::CommandOutcome authored_tool_list_approvals_body(const foundation::CommandRequest&) {
  auto ledger = load_tool_approvals_listing();
  if (!ledger) return std::unexpected(foundation::command_error_rejection(ledger.error()));
  return approval_ledger_json(*ledger);
}

foundation::CommandOutcome authored_tool_set_execution_disabled_body(const foundation::CommandRequest& call) {
  auto disabled = foundation::arg_bool(call, "disabled");
  if (!disabled) return std::unexpected(disabled.error());
  auto set = set_authored_tool_execution_disabled(*disabled);
  if (!set) return std::unexpected(foundation::command_error_rejection(set.error()));
  OrderedJson out = OrderedJson::object();
  out["executionDisabled"] = *set;
  return out;
}

}  // namespace zorvik::skills
