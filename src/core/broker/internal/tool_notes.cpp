/*
 * Looks the tool up in the catalogue and renders its note template; an unknown tool or an empty
 * template gives an empty string.
 */
#include "core/broker/internal/tool_notes.h"

#include "core/broker/catalog.h"
#include "core/broker/internal/tool_texts.h"

namespace zorvik::broker {

std::string tool_call_note(const broker::LocalToolInvocation& invocation, std::string_view args_sha256) {
  const LocalToolDefinition* tool = find_local_tool(invocation.tool_name);
  if (!tool || tool->traits.note.empty()) return {};
  return detail::render_tool_text(tool->traits.note, detail::TextUse::note, invocation, args_sha256);
}

}  // namespace zorvik::broker
