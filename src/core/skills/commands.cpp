#include "core/skills/commands.h"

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

}  // namespace zorvik::skills
