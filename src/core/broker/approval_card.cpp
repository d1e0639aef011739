/*
 * Finds the wording for a tool call or tool name in the broker's and toolkit's tables, with a
 * generic sentence where the card or label is missing.
 */
#include "core/broker/approval_card.h"

#include <fmt/format.h>

#include "core/broker/broker.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/internal/tool_texts.h"

namespace zorvik::broker {

std::optional<std::string> render_reviewed_facts_text(const toolkit::ToolTable& tools, std::string_view tool_name,
                                                      const Json& host_facts) {
  const toolkit::ToolSpec* spec = tools.find(tool_name);
  // An unknown tool and a tool without the hook give the same empty result.
  if (!spec || !spec->reviewed_facts_text) return std::nullopt;
  return spec->reviewed_facts_text(host_facts);
}

std::string_view material_action_label(std::string_view tool_name) {
  const auto* row = detail::find_governance_row(tool_name);
  if (row && row->action_label) return *row->action_label;
  return "Perform a high-risk action";
}

std::string render_approval_card_text(const LocalToolInvocation& invocation) {
  const LocalToolDefinition* tool = find_local_tool(invocation.tool_name);
  // The name comes from the call itself, so it is escaped like an argument before it enters the
  // sentence.
  if (!tool || tool->traits.card.empty()) return "Perform material action " + escape_card_text(invocation.tool_name);
  return detail::render_tool_text(tool->traits.card, detail::TextUse::card, invocation);
}

}  // namespace zorvik::broker
