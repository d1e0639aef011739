// The lists of what the assistant saved for itself: skills, authored tools and sub-agents, of
// one kind or all, newest first, as the front end's listing shows them.
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/skills/listing.h"

namespace zorvik::cli {

int cli_list_saved(const std::optional<std::string>& kind) {
  auto entries = skills::list_self_healing_entries(kind);
  if (!entries) return print_failure("list", entries.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(skills::self_healing_entry_json(entry));
  return print_json(list);
}

}  // namespace zorvik::cli
